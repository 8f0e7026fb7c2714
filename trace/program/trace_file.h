// SPDX-License-Identifier: MIT
// Where the trace goes: FILE (-o), or standard error.
#pragma once

#include <sys/stat.h>

// The descriptor the trace goes to, close-on-exec: FILE, or standard error
// itself without FILE.  When FILE is the file standard error or standard
// output goes to, the trace shares that descriptor, so that the two
// interleave as written and nothing is cut short.  Either way FILE is
// refused, left as it is, where it is an ELF file or is named as a runtime
// is (at the end of any symbolic links), whether it exists or not, or
// cannot be read to tell: no start can then load the trace, nor miss what
// the trace would have overwritten.
int open_trace(const char *file);

// Whether path, if it exists, is the file st describes.
bool is_file(const char *path, const struct stat *st);
