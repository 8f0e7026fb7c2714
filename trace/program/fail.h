// SPDX-License-Identifier: MIT
// What zelk-trace cannot do it says in one line, with status 2, and the
// loader is not started; so does an allocation that fails.
#pragma once

#include <stddef.h>

// "zelk-trace: SUBJECT: PROBLEM" (the subject quoted), or without a subject
// "zelk-trace: PROBLEM"; then exit status 2.
[[noreturn]] void fail(const char *subject, const char *problem);

// malloc that fails as above.
void *allocate(size_t size);

// The three strings, one after another, in memory of their own.
char *join(const char *first, const char *second, const char *third);
