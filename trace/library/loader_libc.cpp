// SPDX-License-Identifier: MIT
#include "loader_libc.h"

#include <stddef.h>

#include "symbol_lookup.h"

// Holds the map last remembered and looks names up in that object alone; null until one is set.
static const struct link_map *loader_libc;

void remember_loader_libc(const struct link_map *map)
{
	loader_libc = map;
}

void *loader_libc_symbol(const char *name)
{
	return loader_libc != NULL ? find_symbol(loader_libc, name) : NULL;
}
