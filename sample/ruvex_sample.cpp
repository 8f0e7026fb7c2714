// SPDX-License-Identifier: MIT
// A sample runtime library for zelk and zelk64: an example for people who
// write a runtime, and the target of the demo.  Its entry shows what the
// loader handed over and then ends the process, as a real runtime would.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <zelk.h>

#if defined(__x86_64__)
#define PROCESSOR "x86-64"
#elif defined(__i386__)
#define PROCESSOR "i386"
#else
#error "the sample runtime is built for i386 or x86-64 only"
#endif

static size_t count_entries(char **list)
{
	size_t n = 0;
	while (list[n] != NULL)
		n++;
	return n;
}

static void show_preload_info(void)
{
	// The loader exports this object from its executable; a runtime finds
	// it by name in the global scope.
	void **info = static_cast<void **>(dlsym(RTLD_DEFAULT, ZELK_PRELOAD_INFO_NAME));
	if (info == NULL) {
		printf("  zelk_main_preload_info: not found\n");
		return;
	}
	printf("  zelk_main_preload_info: at %p, holding %p\n",
	       static_cast<void *>(info), *info);
}

// The entry the loader looks up by name and calls with its own argc and argv
// and the current environment, declared in zelk.h.  It need not return.
void __zelk_main(int argc, char **argv, char **envp)
{
	// A runtime whose plug-ins or extension modules expect its symbols in
	// the global scope promotes itself first; this one opens none, but
	// shows the call.
	const char *why = zelk_promote_runtime();
	if (why != NULL) {
		fprintf(stderr, "ruvex sample runtime: %s\n", why);
		exit(1);
	}
	printf("ruvex sample runtime (%s) has the process\n", PROCESSOR);
	printf("  argc: %d\n", argc);
	for (int i = 0; i < argc; i++)
		printf("  argv[%d]: %s\n", i, argv[i]);
	printf("  environment entries: %zu\n", count_entries(envp));

	const char *search_path = getenv(ZELK_SEARCH_PATH_VARIABLE);
	printf("  " ZELK_SEARCH_PATH_VARIABLE ": %s\n",
	       search_path != NULL ? search_path : "(not set)");

	Dl_info self;
	if (dladdr(reinterpret_cast<void *>(&__zelk_main), &self) != 0)
		printf("  opened as: %s\n", self.dli_fname);
	show_preload_info();
	exit(0);
}
