// SPDX-License-Identifier: MIT
#include "lend_entry.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "audit_room.h"
#include "caller_environment.h"
#include "fail.h"

// Whether the dynamic linker reads this entry before the tracing library
// runs: such an entry cannot be lent to LD_AUDIT.
static bool read_by_dynamic_linker(const char *entry)
{
	return strncmp(entry, "LD_", 3) == 0 || strncmp(entry, "GLIBC_", 6) == 0 ||
	       strncmp(entry, "MALLOC_", 7) == 0;
}

// The caller's environment, as zelk-trace was given it.
static char **given;

static size_t count_entries(char **list)
{
	size_t n = 0;
	while (list[n] != NULL)
		n++;
	return n;
}

// The caller's audit modules come first, so that they see the loader's
// bindings as they are: only the entries after its last LD_AUDIT entry can
// be lent.
static size_t first_lendable(size_t n)
{
	size_t after = 0;
	for (size_t i = 0; i < n; i++)
		if (strncmp(given[i], AUDIT_VARIABLE, sizeof AUDIT_VARIABLE - 1) == 0)
			after = i + 1;
	return after;
}

// Whether the LD_AUDIT entry fits in the caller's entry of len bytes (and
// the dynamic linker would still read the name in it).
static bool fits(size_t len, size_t needed)
{
	return len >= needed && len <= sizeof AUDIT_VARIABLE - 1 + AUDIT_NAME_MAX;
}

// Whether the entry at i is shorter than, or as short as, the one at best
// (n: none yet).
static bool shorter(size_t i, size_t best, size_t n)
{
	return best == n || strlen(given[i]) <= strlen(given[best]);
}

// The entry of the caller's to lend, of those the dynamic linker does not
// read: the shortest that the LD_AUDIT entry fits in, which the tracing
// library can then give back byte for byte where the kernel put it; else
// the shortest of all; n when there is none.
static size_t entry_to_lend(size_t n, size_t needed, bool *in_place)
{
	size_t fitting = n;
	size_t shortest = n;
	for (size_t i = first_lendable(n); i < n; i++) {
		if (read_by_dynamic_linker(given[i]))
			continue;
		if (shorter(i, shortest, n))
			shortest = i;
		if (fits(strlen(given[i]), needed) && shorter(i, fitting, n))
			fitting = i;
	}
	*in_place = fitting != n;
	return fitting != n ? fitting : shortest;
}

// "LD_AUDIT=" and the library, as long as the entry it takes the place of
// when the two are to be swapped in place: slashes doubled at the front
// name the same file.
static char *audit_entry(const char *library, size_t len)
{
	size_t name = sizeof AUDIT_VARIABLE - 1;
	size_t base = name + strlen(library);
	size_t pad = len > base ? len - base : 0;
	char *entry = static_cast<char *>(allocate(base + pad + 1));
	memcpy(entry, AUDIT_VARIABLE, name);
	memset(entry + name, '/', pad);
	memcpy(entry + name + pad, library, strlen(library) + 1);
	return entry;
}

char **traced_environment(const char *library, struct handover *message)
{
	given = caller_environment();
	if (given == NULL)
		fail(NULL, strerror(ENOMEM));
	size_t n = count_entries(given);
	char **env = static_cast<char **>(allocate((n + 2) * sizeof *env));
	for (size_t i = 0; i < n; i++)
		env[i] = given[i];
	bool in_place = false;
	size_t slot = entry_to_lend(n, sizeof AUDIT_VARIABLE - 1 + strlen(library), &in_place);
	bool appended = slot == n;
	message->slot = static_cast<uint32_t>(slot);
	message->appended = appended ? 1 : 0;
	message->in_place = in_place ? 1 : 0;
	env[slot] = audit_entry(library, in_place ? strlen(given[slot]) : 0);
	env[appended ? n + 1 : n] = NULL;
	return env;
}
