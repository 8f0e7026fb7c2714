// SPDX-License-Identifier: MIT
// A fuzz input as the environment zelk-trace would start the loader with:
// each line (ended by a newline or a NUL) that sets LD_AUDIT or
// GLIBC_TUNABLES is an entry, in order, and zelk-trace's own LD_AUDIT entry
// comes last.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static bool sets_audit_room(const char *entry)
{
	return strncmp(entry, "LD_AUDIT=", 9) == 0 || strncmp(entry, "GLIBC_TUNABLES=", 15) == 0;
}

// The environment, to be freed with free_environment.
static char **environment_of(const uint8_t *data, size_t size, const char *own_entry)
{
	// At most size + 1 lines, then its own entry and the NULL.
	char **env = static_cast<char **>(calloc(size + 3, sizeof *env));
	size_t n = 0;
	for (size_t at = 0; at <= size;) {
		size_t len = 0;
		while (at + len < size && data[at + len] != '\n' && data[at + len] != '\0')
			len++;
		char *entry = strndup(reinterpret_cast<const char *>(data + at), len);
		if (sets_audit_room(entry))
			env[n++] = entry;
		else
			free(entry);
		at += len + 1;
	}
	env[n++] = strdup(own_entry);
	env[n] = NULL;
	return env;
}

static void free_environment(char **env)
{
	for (size_t i = 0; env[i] != NULL; i++)
		free(env[i]);
	free(env);
}
