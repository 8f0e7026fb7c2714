// SPDX-License-Identifier: MIT
#include "symbol_lookup.h"

#include <elf.h>
#include <stdint.h>
#include <string.h>

struct dynamic_tables {
	const ElfW(Sym) *symbols;
	const char *strings;
	const uint32_t *gnu_hash;
	const ElfW(Half) *versions;  // null where the object has no versions
};

// The object's tables, from its dynamic section; false without one of them.
static bool find_tables(const struct link_map *map, struct dynamic_tables *tables)
{
	*tables = {NULL, NULL, NULL, NULL};
	for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++) {
		// Loaded objects' tables are already relocated in place: the
		// entries hold addresses.
		const void *at = reinterpret_cast<const void *>(d->d_un.d_ptr);  // NOLINT(performance-no-int-to-ptr)
		if (d->d_tag == DT_SYMTAB)
			tables->symbols = static_cast<const ElfW(Sym) *>(at);
		else if (d->d_tag == DT_STRTAB)
			tables->strings = static_cast<const char *>(at);
		else if (d->d_tag == DT_GNU_HASH)
			tables->gnu_hash = static_cast<const uint32_t *>(at);
		else if (d->d_tag == DT_VERSYM)
			tables->versions = static_cast<const ElfW(Half) *>(at);
	}
	return tables->symbols != NULL && tables->strings != NULL && tables->gnu_hash != NULL;
}

static uint32_t gnu_hash(const char *name)
{
	uint32_t hash = 5381;
	for (const char *c = name; *c != '\0'; c++)
		hash = hash * 33 + static_cast<unsigned char>(*c);
	return hash;
}

// Whether the symbol is the one dlsym gives for its name, as far as the
// functions the trace looks up go: defined, with a value, and of the
// default version where the name has several (the others are hidden).
// Thread-local and indirect symbols, whose address dlsym works out
// further, are not among those functions.
static bool found_by_dlsym(const struct dynamic_tables *tables, uint32_t i)
{
	const ElfW(Sym) *sym = &tables->symbols[i];
	if (sym->st_shndx == SHN_UNDEF || (sym->st_value == 0 && ELF32_ST_TYPE(sym->st_info) != STT_TLS))
		return false;
	return tables->versions == NULL || (tables->versions[i] & 0x8000) == 0;
}

void *find_symbol(const struct link_map *map, const char *name)
{
	struct dynamic_tables tables;
	if (!find_tables(map, &tables))
		return NULL;
	uint32_t hash = gnu_hash(name);
	const uint32_t *table = tables.gnu_hash;
	uint32_t buckets = table[0];
	uint32_t first = table[1];
	uint32_t bloom_words = table[2];
	const uint32_t *bucket = table + 4 + bloom_words * (sizeof(ElfW(Addr)) / 4);
	const uint32_t *chain = bucket + buckets;
	for (uint32_t i = bucket[hash % buckets]; i >= first; i++) {
		const ElfW(Sym) *sym = &tables.symbols[i];
		uint32_t link = chain[i - first];
		if ((link | 1) == (hash | 1) && strcmp(tables.strings + sym->st_name, name) == 0 &&
		    found_by_dlsym(&tables, i))
			return reinterpret_cast<void *>(map->l_addr + sym->st_value);  // NOLINT(performance-no-int-to-ptr)
		if ((link & 1) != 0)
			break;
	}
	return NULL;
}
