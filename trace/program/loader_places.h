// SPDX-License-Identifier: MIT
// Where a loader's own files lie, as the loader itself finds them from its
// real path: a file beside it, and the runtime it opens first.
#pragma once

#include "processor.h"

// The file called name in the loader's real directory, in memory of its
// own; null where the loader's path does not resolve.
char *beside_loader(const char *loader, const char *name);

// The candidate a loader for p tries first: in the build tree its real
// directory is the "loader" directory of, or else in the installed layout
// relative to that directory.  In memory of its own; null where the
// loader's path does not resolve.
char *location_candidate(const char *loader, const struct processor *p);
