// SPDX-License-Identifier: MIT
#include "lent_entry.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The kernel's string that LD_AUDIT was written over in place, and the
// caller's entry that goes back into it.
static char *kernel_string;
static char *entry_to_give_back;

bool restore_environment(const struct handover *message, const char *entry)
{
	size_t n = 0;
	while (environ[n] != NULL)
		n++;
	char *slot = message->slot < n ? environ[message->slot] : NULL;
	if (slot == NULL || strncmp(slot, AUDIT_VARIABLE, sizeof AUDIT_VARIABLE - 1) != 0)
		return false;
	if (message->appended != 0) {
		if (message->slot != n - 1)
			return false;
		environ[message->slot] = NULL;
		return true;
	}
	// Kept for the life of the process, as the kernel's strings are.
	char *copy = strdup(entry);
	if (copy == NULL)
		return false;
	if (message->in_place != 0 && strlen(slot) == strlen(entry)) {
		kernel_string = slot;
		entry_to_give_back = copy;
		return true;
	}
	environ[message->slot] = copy;
	return true;
}

void give_back_lent_entry(void)
{
	if (kernel_string == NULL)
		return;
	// The string's own NUL stays: the entry is as long.
	memcpy(kernel_string, entry_to_give_back, strlen(entry_to_give_back));  // NOLINT(bugprone-not-null-terminated-result)
	kernel_string = NULL;
	free(entry_to_give_back);
	entry_to_give_back = NULL;
}
