// SPDX-License-Identifier: MIT
#include "caller_environment.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

static char **given;

// The entries and their strings, copied: a preload's constructor may
// change the array in place (unsetenv) or a string in it.  Mapped, not
// allocated: a preload's allocator, not yet set up by its constructor, may
// not be called yet.
static char **copy_entries(char **envp)
{
	size_t n = 0;
	size_t bytes = 0;
	for (; envp[n] != NULL; n++)
		bytes += strlen(envp[n]) + 1;
	size_t table = (n + 1) * sizeof *envp;
	void *map = mmap(NULL, table + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED)
		return NULL;
	char **copy = static_cast<char **>(map);
	char *text = static_cast<char *>(map) + table;
	for (size_t i = 0; i < n; i++) {
		size_t len = strlen(envp[i]) + 1;
		copy[i] = static_cast<char *>(memcpy(text, envp[i], len));
		text += len;
	}
	copy[n] = NULL;
	return copy;
}

// Kept for the life of the process, as the kernel's strings are.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the dynamic linker's call
static void take_environment(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	given = copy_entries(envp);
}

// The dynamic linker runs a program's pre-initialisers before the
// constructors of its libraries, the caller's preloads among them (all but
// one linked -z initfirst, whose constructor runs first).
__attribute__((section(".preinit_array"), used)) static void (*const take_at_start)(int, char **,
										   char **) = take_environment;

char **caller_environment(void)
{
	return given;
}

const char *caller_value(const char *name)
{
	size_t len = strlen(name);
	for (char **entry = given; entry != NULL && *entry != NULL; entry++)
		if (strncmp(*entry, name, len) == 0 && (*entry)[len] == '=')
			return *entry + len + 1;
	return NULL;
}
