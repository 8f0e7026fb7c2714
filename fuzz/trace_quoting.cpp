// SPDX-License-Identifier: MIT
// The trace's quoting of untrusted bytes, against its rule: no byte of the
// output is a control byte or DEL, it fits the room QUOTED_SIZE gives, and
// unquoting it gives the bytes back.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quote.h"

// The bytes a quoted string stands for, or false if it is not one that
// quote() writes.
static bool unquote(const char *quoted, char *out)
{
	size_t n = 0;
	for (const char *at = quoted; *at != '\0'; at++) {
		if (*at != '\\') {
			out[n++] = *at;
			continue;
		}
		char c = *++at;
		if (c == '\\' || c == 'n' || c == 't' || c == 'r') {
			out[n++] = c == '\\' ? '\\' : c == 'n' ? '\n' : c == 't' ? '\t' : '\r';
		} else if (c >= '0' && c <= '3' && at[1] >= '0' && at[1] <= '7' && at[2] >= '0' && at[2] <= '7') {
			out[n++] = static_cast<char>((c - '0') * 64 + (at[1] - '0') * 8 + (at[2] - '0'));
			at += 2;
		} else {
			return false;
		}
	}
	out[n] = '\0';
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *text = strndup(reinterpret_cast<const char *>(data), size);
	size_t len = strlen(text);
	char *quoted = static_cast<char *>(malloc(QUOTED_SIZE(len)));
	size_t written = quote(quoted, text);
	if (written != strlen(quoted))
		abort();
	for (size_t i = 0; i < written; i++) {
		unsigned char c = static_cast<unsigned char>(quoted[i]);
		if (c < 0x20 || c == 0x7f)
			abort();
	}
	char *back = static_cast<char *>(malloc(len + 1));
	if (!unquote(quoted, back) || strcmp(back, text) != 0)
		abort();
	free(back);
	free(quoted);
	free(text);
	return 0;
}
