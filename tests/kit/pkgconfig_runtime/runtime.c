/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE /* dladdr, RTLD_DEFAULT */
/* A runtime built in C with pkg-config and a plain compiler line: says what
   it was handed. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <zelk.h>

/* An object of this library's, to ask where the library is. */
static int here;

void __zelk_main(int argc, char **argv, char **envp)
{
	const char *seen = getenv("ZELK_KIT_TEST");
	void **info = (void **)dlsym(RTLD_DEFAULT, ZELK_PRELOAD_INFO_NAME);
	Dl_info self;
	int i;

	(void)envp;
	printf("pkg-config runtime (%s) has the process\n", ZELK_PROCESSOR_DIR);
	for (i = 0; i < argc; i++)
		printf("argv[%d]: %s\n", i, argv[i]);
	printf("ZELK_KIT_TEST: %s\n", seen != NULL ? seen : "(not set)");
	printf("%s: %s\n", ZELK_PRELOAD_INFO_NAME,
	       info == NULL ? "not found" : *info == NULL ? "found, zero" : "found, not zero");
	if (dladdr(&here, &self) != 0)
		printf("opened as: %s\n", self.dli_fname);
	exit(0);
}
