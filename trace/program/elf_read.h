// SPDX-License-Identifier: MIT
// Reading a little-endian ELF file of either class through its descriptor,
// field by field, since the file is the caller's and may be anything.
#pragma once

#include <elf.h>
#include <stddef.h>
#include <stdint.h>

#include "little_endian.h"

// Where a field of an ELF structure lies, in the file's class.
#define ELF_FIELD(wide, structure, field) \
	((wide) ? offsetof(Elf64_##structure, field) : offsetof(Elf32_##structure, field))

struct elf_header {
	unsigned char elf_class;
	bool wide;  // ELFCLASS64: addresses and offsets are 8 bytes
	uint16_t type;
	uint16_t machine;
	uint64_t phoff;
	uint16_t phentsize;
	uint16_t phnum;
};

struct elf_segment {
	uint32_t type;
	uint64_t offset;
	uint64_t vaddr;
	uint64_t filesz;
};

// Exactly size bytes at offset, or false.
bool read_at(int fd, void *buf, size_t size, uint64_t offset);

// The header of a little-endian ELF file of the current version, of
// either class; false if it is not one, or cut short.
bool read_elf_header(int fd, struct elf_header *header);

// The program header at index; false if it cannot be read whole, or its
// entries are not of the class's size.
bool read_segment(int fd, const struct elf_header *header, uint16_t index, struct elf_segment *segment);
