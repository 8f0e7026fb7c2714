// SPDX-License-Identifier: MIT
// The loader's dynamic symbol table and its own audit modules, read from
// the file as the dynamic linker would find them: through the dynamic
// segment, its addresses turned into file offsets by the segments that
// load them.

#include <elf.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "audit_room.h"
#include "elf_read.h"
#include "loader_check.h"
#include "zelk.h"

// File offsets, 0 if absent; or, while the dynamic section is read, the
// addresses they come from.
struct dynamic_symbols {
	uint64_t symbols;
	uint64_t strings;
	uint64_t hash;
	uint64_t gnu_hash;
	uint64_t string_size;
	// The program's own audit lists (DT_AUDIT, DT_DEPAUDIT): offsets in
	// the string table, where present.
	bool has_audit[2];
	uint64_t audit[2];
};

// Where the segment that holds the address lies in the file, or 0.
static uint64_t file_offset(int fd, const struct elf_header *header, uint64_t vaddr)
{
	for (uint16_t i = 0; i < header->phnum; i++) {
		struct elf_segment segment;
		if (!read_segment(fd, header, i, &segment))
			return 0;
		if (segment.type == PT_LOAD && vaddr >= segment.vaddr && vaddr - segment.vaddr < segment.filesz)
			return segment.offset + (vaddr - segment.vaddr);
	}
	return 0;
}

// The last dynamic segment's place and size (0 without one), or false.
static bool find_dynamic_segment(int fd, const struct elf_header *header, struct elf_segment *dynamic)
{
	*dynamic = {};
	for (uint16_t i = 0; i < header->phnum; i++) {
		struct elf_segment segment;
		if (!read_segment(fd, header, i, &segment))
			return false;
		if (segment.type == PT_DYNAMIC)
			*dynamic = segment;
	}
	return true;
}

// Where a dynamic entry of the tag is kept, or null for one not needed.
static uint64_t *dynamic_field(struct dynamic_symbols *addresses, uint64_t tag)
{
	switch (tag) {
	case DT_SYMTAB:
		return &addresses->symbols;
	case DT_STRTAB:
		return &addresses->strings;
	case DT_STRSZ:
		return &addresses->string_size;
	case DT_HASH:
		return &addresses->hash;
	case DT_GNU_HASH:
		return &addresses->gnu_hash;
	default:
		return NULL;
	}
}

// The tables' addresses, from the dynamic section up to its end or DT_NULL.
static bool read_dynamic_section(int fd, const struct elf_header *header, struct dynamic_symbols *addresses)
{
	struct elf_segment dynamic;
	if (!find_dynamic_segment(fd, header, &dynamic))
		return false;
	bool wide = header->wide;
	size_t size = wide ? sizeof(Elf64_Dyn) : sizeof(Elf32_Dyn);
	*addresses = {};
	for (uint64_t at = 0; dynamic.offset != 0 && at + size <= dynamic.filesz; at += size) {
		unsigned char entry[sizeof(Elf64_Dyn)];
		if (!read_at(fd, entry, size, dynamic.offset + at))
			return false;
		uint64_t tag = read_le_address(entry + ELF_FIELD(wide, Dyn, d_tag), wide);
		if (tag == DT_NULL)
			break;
		uint64_t value = read_le_address(entry + ELF_FIELD(wide, Dyn, d_un), wide);
		uint64_t *field = dynamic_field(addresses, tag);
		if (field != NULL)
			*field = value;
		if (tag == DT_AUDIT || tag == DT_DEPAUDIT) {
			addresses->has_audit[tag == DT_AUDIT ? 0 : 1] = true;
			addresses->audit[tag == DT_AUDIT ? 0 : 1] = value;
		}
	}
	return true;
}

// The dynamic symbol table's places in the file.
static bool find_dynamic_symbols(int fd, const struct elf_header *header, struct dynamic_symbols *d)
{
	struct dynamic_symbols addresses;
	if (!read_dynamic_section(fd, header, &addresses))
		return false;
	d->string_size = addresses.string_size;
	for (int i = 0; i < 2; i++) {
		d->has_audit[i] = addresses.has_audit[i];
		d->audit[i] = addresses.audit[i];
	}
	d->symbols = file_offset(fd, header, addresses.symbols);
	d->strings = file_offset(fd, header, addresses.strings);
	d->hash = addresses.hash != 0 ? file_offset(fd, header, addresses.hash) : 0;
	d->gnu_hash = addresses.gnu_hash != 0 ? file_offset(fd, header, addresses.gnu_hash) : 0;
	return d->symbols != 0 && d->strings != 0;
}

static bool read_le32_at(int fd, uint64_t offset, uint32_t *value)
{
	unsigned char bytes[4];
	if (!read_at(fd, bytes, sizeof bytes, offset))
		return false;
	*value = read_le32(bytes);
	return true;
}

// A GNU hash table: a fixed part of four words (the bucket count, the
// first symbol in a chain, the bloom filter's size in words of the class,
// and its shift), the bloom filter, the buckets, then the chains.
struct gnu_hash_table {
	uint32_t buckets;
	uint32_t first;
	uint64_t bucket_at;  // file offsets
	uint64_t chain_at;
};

static bool read_gnu_hash_table(int fd, uint64_t at, bool wide, struct gnu_hash_table *table)
{
	unsigned char fixed[16];
	if (!read_at(fd, fixed, sizeof fixed, at))
		return false;
	table->buckets = read_le32(fixed);
	table->first = read_le32(fixed + 4);
	uint64_t bloom_words = read_le32(fixed + 8);
	table->bucket_at = at + sizeof fixed + bloom_words * (wide ? 8 : 4);
	table->chain_at = table->bucket_at + 4ULL * table->buckets;
	return true;
}

// The highest symbol any bucket starts at, or false.
static bool last_bucket_start(int fd, const struct gnu_hash_table *table, uint32_t *last)
{
	*last = 0;
	for (uint32_t i = 0; i < table->buckets; i++) {
		uint32_t start = 0;
		if (!read_le32_at(fd, table->bucket_at + 4ULL * i, &start))
			return false;
		*last = start > *last ? start : *last;
	}
	return true;
}

// The end of the chain that starts at the symbol start: one past the
// symbol whose chain word has its lowest bit set; 0 if none is in reach.
static uint32_t chain_end(int fd, const struct gnu_hash_table *table, uint32_t start)
{
	for (uint32_t i = start; i - table->first < (1U << 24); i++) {
		uint32_t link = 0;
		if (!read_le32_at(fd, table->chain_at + 4ULL * (i - table->first), &link))
			return 0;
		if ((link & 1) != 0)
			return i + 1;
	}
	return 0;
}

// Past the GNU hash table's last chain, the one the highest bucket starts.
static uint32_t count_gnu_hash_symbols(int fd, uint64_t at, bool wide)
{
	struct gnu_hash_table table;
	uint32_t last = 0;
	if (!read_gnu_hash_table(fd, at, wide, &table) || !last_bucket_start(fd, &table, &last))
		return 0;
	if (last < table.first)
		return table.first;
	return chain_end(fd, &table, last);
}

// How many symbols the table holds: the hash table's chain count, or past
// the GNU hash table's last chain; without either, none can be looked up.
static uint32_t count_symbols(int fd, const struct dynamic_symbols *d, bool wide)
{
	if (d->hash != 0) {
		uint32_t chains = 0;
		// The hash table's second word: its chain count.
		return read_le32_at(fd, d->hash + 4, &chains) ? chains : 0;
	}
	return d->gnu_hash != 0 ? count_gnu_hash_symbols(fd, d->gnu_hash, wide) : 0;
}

struct loader_symbols {
	bool exports_preload_info;
	bool imports_dl;  // dlopen or dlsym
};

// The symbol's name, cut one byte past the longest name looked for; false
// where it cannot be read.
static bool symbol_name(int fd, const struct dynamic_symbols *d, uint32_t name_at, char *name, size_t size)
{
	if (name_at >= d->string_size)
		return false;
	ssize_t got = pread(fd, name, size - 1, static_cast<off_t>(d->strings + name_at));
	if (got <= 0)
		return false;
	name[got] = '\0';
	return true;
}

static void note_symbol(const char *name, bool defined, struct loader_symbols *found)
{
	if (defined && strcmp(name, ZELK_PRELOAD_INFO_NAME) == 0)
		found->exports_preload_info = true;
	if (!defined && (strcmp(name, "dlopen") == 0 || strcmp(name, "dlsym") == 0))
		found->imports_dl = true;
}

static struct loader_symbols scan_symbols(int fd, const struct elf_header *header, const struct dynamic_symbols *d)
{
	struct loader_symbols found = {false, false};
	bool wide = header->wide;
	uint32_t n = count_symbols(fd, d, wide);
	size_t size = wide ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
	for (uint32_t i = 1; i < n; i++) {
		unsigned char sym[sizeof(Elf64_Sym)];
		if (!read_at(fd, sym, size, d->symbols + static_cast<uint64_t>(i) * size))
			break;
		uint32_t name_at = read_le32(sym + ELF_FIELD(wide, Sym, st_name));
		uint16_t section = read_le16(sym + ELF_FIELD(wide, Sym, st_shndx));
		char name[sizeof ZELK_PRELOAD_INFO_NAME + 1];
		if (symbol_name(fd, d, name_at, name, sizeof name))
			note_symbol(name, section != SHN_UNDEF, &found);
	}
	return found;
}

const char *not_a_zelk_loader(int fd)
{
	struct elf_header header;
	struct dynamic_symbols d;
	if (!read_elf_header(fd, &header) || !find_dynamic_symbols(fd, &header, &d))
		return "it has no dynamic symbol table";
	struct loader_symbols found = scan_symbols(fd, &header, &d);
	if (!found.exports_preload_info && !found.imports_dl)
		return "it does not export " ZELK_PRELOAD_INFO_NAME ", nor import dlopen or dlsym";
	if (!found.exports_preload_info)
		return "it does not export " ZELK_PRELOAD_INFO_NAME;
	return found.imports_dl ? NULL : "it imports neither dlopen nor dlsym";
}

// The names in the audit list at offset in the string table, counted as
// the dynamic linker counts LD_AUDIT's: split at colons, 1 to 254 bytes.
static unsigned count_list_names(int fd, const struct dynamic_symbols *d, uint64_t offset)
{
	unsigned names = 0;
	size_t len = 0;
	for (uint64_t at = offset; at < d->string_size; at++) {
		char c = '\0';
		if (!read_at(fd, &c, 1, d->strings + at))
			break;
		if (c == ':' || c == '\0') {
			names += len > 0 && len <= AUDIT_NAME_MAX ? 1 : 0;
			len = 0;
		} else {
			len++;
		}
		if (c == '\0')
			break;
	}
	return names;
}

struct audit_lists program_audit_lists(int fd)
{
	struct audit_lists own = {0, 0};
	struct elf_header header;
	struct dynamic_symbols d;
	if (!read_elf_header(fd, &header) || !find_dynamic_symbols(fd, &header, &d))
		return own;
	for (int i = 0; i < 2; i++) {
		char first = '\0';
		// An empty list loads nothing, and the dynamic linker keeps no
		// entry for it.
		if (!d.has_audit[i] || d.audit[i] >= d.string_size || !read_at(fd, &first, 1, d.strings + d.audit[i]) ||
		    first == '\0')
			continue;
		own.lists++;
		own.names += count_list_names(fd, &d, d.audit[i]);
	}
	return own;
}
