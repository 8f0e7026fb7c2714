// SPDX-License-Identifier: MIT
// The tracing library's reading of the hand-over message, whatever the
// socket brought: its magic, sizes and texts, and the environment entry it
// gives back into the slot the message names, in an environment laid out
// as a start's.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "handover.h"
#include "library/lent_entry.h"

// A started loader's environment: an entry, zelk-trace's LD_AUDIT entry of
// audit_len bytes after its name, and another entry unless the LD_AUDIT
// entry was appended.
static char **laid_out(size_t audit_len, bool audit_last, char *audit)
{
	static char first[] = "PATH=/usr/bin";
	static char last[] = "HOME=/";
	memcpy(audit, AUDIT_VARIABLE, sizeof AUDIT_VARIABLE - 1);
	memset(audit + sizeof AUDIT_VARIABLE - 1, 'a', audit_len);
	audit[sizeof AUDIT_VARIABLE - 1 + audit_len] = '\0';
	static char *env[4];
	env[0] = first;
	env[1] = audit;
	env[2] = audit_last ? NULL : last;
	env[3] = NULL;
	return env;
}

// Each text lies within the message, and ends with its NUL, where its size
// says.
static void check_texts(const struct handover *message, size_t size, const struct handover_texts *texts)
{
	const char *begin = reinterpret_cast<const char *>(message + 1);
	const char *end = reinterpret_cast<const char *>(message) + size;
	const char *text[] = {texts->entry, texts->loader, texts->target, texts->note};
	const uint32_t sizes[] = {message->entry_size, message->loader_size, message->target_size, message->note_size};
	for (size_t i = 0; i < 4; i++) {
		if (text[i] < begin || text[i] + sizes[i] > end || strlen(text[i]) + 1 > sizes[i])
			abort();
		begin = text[i] + sizes[i];
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < sizeof(struct handover) + 1)
		return 0;
	// The last byte chooses the LD_AUDIT entry's length and place.
	size_t audit_len = data[size - 1] % 64;
	bool audit_last = (data[size - 1] & 0x80) != 0;
	size--;
	// Exactly the message's bytes, as received, so that a read past them is seen.
	struct handover *message = static_cast<struct handover *>(malloc(size));
	memcpy(message, data, size);
	struct handover_texts texts;
	if (!handover_unpack(message, size, &texts)) {
		free(message);
		return 0;
	}
	check_texts(message, size, &texts);

	char **own = environ;
	char audit[sizeof AUDIT_VARIABLE + 64];
	environ = laid_out(audit_len, audit_last, audit);
	char *slot_before = message->slot < 3 ? environ[message->slot] : NULL;
	if (restore_environment(message, texts.entry)) {
		give_back_lent_entry();
		// The entry is back, whole, in the slot or in the string it had.
		const char *now = message->slot < 3 ? environ[message->slot] : NULL;
		if (message->appended == 0 && (now == NULL || strcmp(now, texts.entry) != 0))
			abort();
		if (now != NULL && now != slot_before)
			free(const_cast<char *>(now));
	}
	environ = own;
	free(message);
	return 0;
}
