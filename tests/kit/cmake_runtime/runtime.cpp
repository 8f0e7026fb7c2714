// SPDX-License-Identifier: MIT
// A runtime built with zelk's CMake package: says what it was handed.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <zelk.h>

// Prints its arguments, one environment variable, the state of the preload-info symbol and the
// path this library was opened from, a line each, then ends the process itself.
void __zelk_main(int argc, char **argv, char **envp)
{
	(void)envp;
	printf("cmake runtime (%s) has the process\n", ZELK_PROCESSOR_DIR);
	for (int i = 0; i < argc; i++)
		printf("argv[%d]: %s\n", i, argv[i]);
	const char *seen = getenv("ZELK_KIT_TEST");
	printf("ZELK_KIT_TEST: %s\n", seen != nullptr ? seen : "(not set)");
	// dlsym gives the variable's address, so a missing symbol and a null value stay distinct.
	void **info = static_cast<void **>(dlsym(RTLD_DEFAULT, ZELK_PRELOAD_INFO_NAME));
	printf("%s: %s\n", ZELK_PRELOAD_INFO_NAME,
	       info == nullptr ? "not found" : *info == nullptr ? "found, zero" : "found, not zero");
	Dl_info self;
	if (dladdr(reinterpret_cast<void *>(&__zelk_main), &self) != 0)
		printf("opened as: %s\n", self.dli_fname);
	exit(0);
}
