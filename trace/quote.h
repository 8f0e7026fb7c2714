// SPDX-License-Identifier: MIT
// Every line zelk-trace writes is one step: bytes that could end a line or
// be taken for another quoting are written as C escapes, as strace does.
#pragma once

#include <stddef.h>

// The most a quoted string can grow: each byte may take four.
#define QUOTED_SIZE(len) (4 * (len) + 1)

// Writes s, quoted, to out (QUOTED_SIZE(strlen(s)) bytes at least); returns
// the length written, without the NUL.
static inline size_t quote(char *out, const char *s)
{
	static const char octal[] = "01234567";
	size_t n = 0;
	for (; *s != '\0'; s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		char named = c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\t' ? 't' : c == '\r' ? 'r' : '\0';
		if (named != '\0') {
			out[n++] = '\\';
			out[n++] = named;
		} else if (c < 0x20 || c == 0x7f) {
			out[n++] = '\\';
			out[n++] = octal[c >> 6];
			out[n++] = octal[(c >> 3) & 7];
			out[n++] = octal[c & 7];
		} else {
			out[n++] = static_cast<char>(c);
		}
	}
	out[n] = '\0';
	return n;
}
