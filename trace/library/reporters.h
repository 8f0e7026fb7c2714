// SPDX-License-Identifier: MIT
// The reporters: what the loader's imports that its search uses are bound
// to.  Each passes the call on and writes one line per step of the search,
// up to the hand-over.
#pragma once

#include <stdint.h>

// What the loader's import of name is bound to: its reporter, which passes
// calls on to next; or next itself, for an import the search does not use.
uintptr_t reporter_for(const char *name, uintptr_t next);

// What the loader's own lookup of name found (0: nothing), as the dynamic
// linker tells it.
void lookup_found(const char *name, uintptr_t value);
