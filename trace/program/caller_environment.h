// SPDX-License-Identifier: MIT
// The environment zelk-trace was started with, as the kernel laid it out,
// taken before the constructors of the caller's preloads run in
// zelk-trace: what they make of zelk-trace's own environment reaches
// neither the loader nor zelk-trace's checks.  The caller's audit modules,
// IFUNC resolvers and a library linked -z initfirst run earlier still.
#pragma once

// The caller's entries, null-terminated, in memory of their own; null
// where there was no memory to take them.
char **caller_environment(void);

// The value of name in the caller's environment, or null.
const char *caller_value(const char *name);
