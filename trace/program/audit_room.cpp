// SPDX-License-Identifier: MIT
// Every LD_AUDIT entry that is not empty is one of at most 16 lists, and
// every name in them (split at colons, 1 to 254 bytes) takes one of the 16
// link-map namespaces that glibc.rtld.nns (4 unless set) leaves over.  Past
// either, the dynamic linker ends the start itself.

#include "audit_room.h"

#include <stdio.h>
#include <string.h>

#include "../handover.h"
#include "fail.h"

#define AUDIT_LISTS_MAX 16U
#define NAMESPACES 16U
#define TUNABLES_VARIABLE "GLIBC_TUNABLES="
#define NAMESPACES_TUNABLE "glibc.rtld.nns"

static unsigned count_audit_names(const char *list)
{
	unsigned n = 0;
	while (*list != '\0') {
		size_t len = strcspn(list, ":");
		if (len > 0 && len <= AUDIT_NAME_MAX)
			n++;
		list += len;
		if (*list == ':')
			list++;
	}
	return n;
}

// The value of a hexadecimal digit, or 16 for none.
static unsigned digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return static_cast<unsigned>(c - '0');
	if (c >= 'a' && c <= 'f')
		return static_cast<unsigned>(c - 'a' + 10);
	if (c >= 'A' && c <= 'F')
		return static_cast<unsigned>(c - 'A' + 10);
	return 16;
}

// The base a C prefix gives, the text moved past a hexadecimal one.
static unsigned number_base(const char **text)
{
	const char *at = *text;
	if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
		*text = at + 2;
		return 16;
	}
	return at[0] == '0' ? 8 : 10;
}

// A tunable's number as the dynamic linker reads it: blanks first, an
// optional sign, a C prefix for hexadecimal or octal, and whatever follows
// the digits ignored; false for no digits or more than 64 bits.
static bool tunable_number(const char *text, unsigned long long *value)
{
	while (*text == ' ' || *text == '\t')
		text++;
	bool negative = *text == '-';
	if (*text == '+' || *text == '-')
		text++;
	unsigned base = number_base(&text);
	unsigned long long n = 0;
	const char *digits = text;
	for (unsigned d; (d = digit_value(*text)) < base; text++) {
		if (n > (~0ULL - d) / base)
			return false;
		n = n * base + d;
	}
	if (text == digits)
		return false;
	*value = negative ? 0 - n : n;
	return true;
}

// The last valid glibc.rtld.nns (1 to 16) of one GLIBC_TUNABLES list, or
// nns as it was.
static unsigned namespaces_in_list(const char *list, unsigned nns)
{
	size_t name = sizeof NAMESPACES_TUNABLE - 1;
	for (const char *at = list; *at != '\0';) {
		size_t len = strcspn(at, ":");
		unsigned long long value = 0;
		if (len > name && strncmp(at, NAMESPACES_TUNABLE "=", name + 1) == 0 &&
		    tunable_number(at + name + 1, &value) && value >= 1 && value <= NAMESPACES)
			nns = static_cast<unsigned>(value);
		at += len;
		if (*at == ':')
			at++;
	}
	return nns;
}

// glibc.rtld.nns as the dynamic linker takes it: the last valid setting of
// every GLIBC_TUNABLES entry in turn.
static unsigned namespaces_reserved(char **env)
{
	unsigned nns = 4;
	for (size_t i = 0; env[i] != NULL; i++)
		if (strncmp(env[i], TUNABLES_VARIABLE, sizeof TUNABLES_VARIABLE - 1) == 0)
			nns = namespaces_in_list(env[i] + sizeof TUNABLES_VARIABLE - 1, nns);
	return nns;
}

// What the program's own lists take as well, for the line that says so.
static const char *own_part(unsigned count, char *text, size_t size)
{
	if (count == 0)
		return "";
	(void)snprintf(text, size, " and the program itself %u", count);
	return text;
}

void check_audit_room(const char *loader, char **env, const struct audit_lists *own)
{
	unsigned lists = own->lists;
	unsigned names = own->names;
	for (size_t i = 0; env[i] != NULL; i++) {
		if (strncmp(env[i], AUDIT_VARIABLE, sizeof AUDIT_VARIABLE - 1) != 0 ||
		    env[i][sizeof AUDIT_VARIABLE - 1] == '\0')
			continue;
		lists++;
		names += count_audit_names(env[i] + sizeof AUDIT_VARIABLE - 1);
	}
	char problem[224];
	char part[64];
	unsigned nns = namespaces_reserved(env);
	if (lists > AUDIT_LISTS_MAX) {
		(void)snprintf(problem, sizeof problem,
			       "no audit module is left for the trace: the dynamic linker takes at most %u "
			       "LD_AUDIT entries, and the caller's environment holds %u%s",
			       AUDIT_LISTS_MAX, lists - 1 - own->lists, own_part(own->lists, part, sizeof part));
		fail(loader, problem);
	}
	if (names > NAMESPACES - nns) {
		(void)snprintf(problem, sizeof problem,
			       "no audit module is left for the trace: the dynamic linker supports %u audit modules with "
			       "glibc.rtld.nns=%u, and the caller's LD_AUDIT names %u%s",
			       NAMESPACES - nns, nns, names - 1 - own->names, own_part(own->names, part, sizeof part));
		fail(loader, problem);
	}
}
