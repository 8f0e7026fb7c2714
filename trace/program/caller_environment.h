// SPDX-License-Identifier: MIT
// The environment zelk-trace was started with, as the kernel laid it out,
// taken before any of the caller's preloaded code runs in zelk-trace: what
// that code makes of zelk-trace's own environment reaches neither the
// loader nor zelk-trace's checks.
#pragma once

// The caller's entries, null-terminated, in memory of their own; null
// where there was no memory to take them.
char **caller_environment(void);

// The value of name in the caller's environment, or null.
const char *caller_value(const char *name);
