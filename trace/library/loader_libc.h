// SPDX-License-Identifier: MIT
// The C library of the loader's namespace: this library's own C library is
// another copy, and what the loader's imports are bound to may be a
// caller's wrapper instead.
#pragma once

#include <link.h>

// The loader's C library, once the dynamic linker has loaded it.
void remember_loader_libc(const struct link_map *map);

// What the loader's C library itself defines as name, or null where that
// library is not known or defines no such name.
void *loader_libc_symbol(const char *name);
