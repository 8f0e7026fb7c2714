// floor LIBRARY [ARG...]: the least a program can do to start a runtime:
// open LIBRARY by its absolute path with immediate binding and enter it.
// The loader's cost is measured against this.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

typedef void (*zelk_entry)(int argc, char **argv, char **envp);

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	void *lib = dlopen(argv[1], RTLD_NOW);
	if (lib == NULL)
		return 1;
	zelk_entry entry = reinterpret_cast<zelk_entry>(dlsym(lib, "__zelk_main"));
	if (entry != NULL)
		entry(argc - 1, argv + 1, environ);
	return 1;
}
