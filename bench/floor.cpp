// SPDX-License-Identifier: MIT
// floor LIBRARY [ARG...]: the least a program can do to start a runtime:
// open LIBRARY by its absolute path with immediate binding and enter it.
// The loader's cost is measured against this.
//
// Built with ZELK_FLOOR_READS_OWN_LINK it first reads /proc/self/exe once,
// as anything that locates itself must: the limit for a loader.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "zelk.h"

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
#ifdef ZELK_FLOOR_READS_OWN_LINK
	char self[PATH_MAX];
	if (readlink("/proc/self/exe", self, sizeof self) <= 0)
		return 3;
#endif
	void *lib = dlopen(argv[1], RTLD_NOW);
	if (lib == NULL)
		return 1;
	zelk_main_function *entry =
	    reinterpret_cast<zelk_main_function *>(dlsym(lib, ZELK_ENTRY_NAME));
	if (entry != NULL)
		entry(argc - 1, argv + 1, environ);
	return 1;
}
