/* SPDX-License-Identifier: MIT */
/* A runtime in plain C (no _GNU_SOURCE) whose plug-in needs one of its
   symbols: it opens the plug-in RUVEX_PLUGIN names, after promoting itself
   to the global scope when its first argument is "promote". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zelk.h>

int ruvex_answer(void);

int ruvex_answer(void)
{
	return 42;
}

static void say_promoted(const char *label)
{
	const char *why = zelk_promote_runtime();
	printf("%s: %s\n", label, why == NULL ? "(null)" : why);
}

void __zelk_main(int argc, char **argv, char **envp)
{
	void *plugin;
	int (*answer)(void);

	(void)envp;
	if (argc > 1 && strcmp(argv[1], "promote") == 0) {
		say_promoted("promoted");
		say_promoted("promoted again");
	}
	plugin = dlopen(getenv("RUVEX_PLUGIN"), RTLD_NOW);
	if (plugin == NULL) {
		printf("plug-in: %s\n", dlerror());
		exit(1);
	}
	*(void **)&answer = dlsym(plugin, "ruvex_plugin_answer");
	printf("plug-in: %d\n", answer());
	exit(0);
}
