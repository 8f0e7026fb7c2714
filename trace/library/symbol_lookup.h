// SPDX-License-Identifier: MIT
// Looking a symbol up in a loaded object by hand.  The dynamic linker's own
// look-ups cannot serve here: from an audit module they would have it
// audit the audit module itself.
#pragma once

#include <link.h>

// The address of name in the object map, from its GNU hash table, as dlsym
// finds it: defined, and of the default version; null if it has none, or
// no such table.
void *find_symbol(const struct link_map *map, const char *name);
