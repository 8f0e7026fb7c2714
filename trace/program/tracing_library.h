// SPDX-License-Identifier: MIT
// The tracing library for each processor, found from zelk-trace's own
// directory: DIR/../lib/zelk-trace/<processor>/zelk-trace.so.
#pragma once

#include <sys/stat.h>

#include "processor.h"

// Where the tracing library for p lies, from zelk-trace's directory dir;
// in memory of its own.
char *tracing_library_path(const char *dir, const struct processor *p);

// The real path of the tracing library for the loader's processor, checked
// as far as one can without loading it (the dynamic linker would pass over
// one it cannot load, and the loader would run untraced), and what it was
// when checked.
char *tracing_library(const char *loader, const struct processor *p, const char *argv0, struct stat *checked);
