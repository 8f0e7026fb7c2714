/* SPDX-License-Identifier: MIT */
/*
 * A runtime library that says what it was handed: its processor, the
 * command line, and the path it was opened as.  Built with zelk.h when
 * WITH_ZELK_H is defined (as a runtime author builds against zelk-dev),
 * else with PROCESSOR naming the processor directory.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef WITH_ZELK_H
#include <zelk.h>
#define PROCESSOR ZELK_PROCESSOR_DIR
#define EXPORT ZELK_EXPORT
#else
#define EXPORT __attribute__((visibility("default")))
void __zelk_main(int argc, char **argv, char **envp);
#endif

static const char inside = 0;  /* an address in this library */

EXPORT void __zelk_main(int argc, char **argv, char **envp)
{
	Dl_info info;
	int i;

	(void)envp;
	printf("%s runtime (%s) has the process\n", BUILT_BY, PROCESSOR);
	for (i = 0; i < argc; i++)
		printf("argv[%d]: %s\n", i, argv[i]);
	if (dladdr(&inside, &info) != 0 && info.dli_fname != NULL)
		printf("opened as: %s\n", info.dli_fname);
	else
		printf("opened as: <unknown>\n");
	exit(0);
}
