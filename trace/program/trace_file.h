// SPDX-License-Identifier: MIT
// Where the trace goes: FILE (-o), or standard error.
#pragma once

#include <sys/stat.h>

#include "processor.h"

// A trace file that is the loader, the other processor's loader beside
// it, the runtime the loader opens first, or a tracing library (the one
// handed over, or the other processor's beside it) would be overwritten by
// the very start it traces: it fails before anything is opened for
// writing, the file left as it is.  Nothing to check without one.
void check_trace_file(const char *file, const char *loader, const struct stat *loader_st,
		      const struct processor *traced, const char *argv0);

// The descriptor the trace goes to, close-on-exec: FILE, or standard error
// itself without FILE.  When FILE is the file standard error or standard
// output goes to, the trace shares that descriptor, so that the two
// interleave as written and nothing is cut short.
int open_trace(const char *file);

// Whether path, if it exists, is the file st describes.
bool is_file(const char *path, const struct stat *st);
