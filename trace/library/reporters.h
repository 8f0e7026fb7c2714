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

// The program traced is not a zelk loader (as zelk-trace found): where a
// loader's trace would end in what the loader then does, its trace ends
// claiming nothing of the kind.
void trace_program_that_is_not_a_loader(void);
