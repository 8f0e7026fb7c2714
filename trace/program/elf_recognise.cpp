// SPDX-License-Identifier: MIT
#include "processor.h"

#include <elf.h>
#include <stddef.h>

#include "elf_read.h"

// The build's processor table.
const struct processor processors[PROCESSOR_COUNT] = {
#include "processors.inc"
};

static const struct processor *processor_of(const struct elf_header *header)
{
	for (size_t i = 0; i < PROCESSOR_COUNT; i++)
		if (header->elf_class == processors[i].elf_class && header->machine == processors[i].machine)
			return &processors[i];
	return NULL;
}

static bool type_fits(uint16_t type, enum elf_use use)
{
	// Position-independent executables are ET_DYN too, so a program may have either type.
	if (use == AS_PROGRAM)
		return type == ET_EXEC || type == ET_DYN;
	return type == ET_DYN;
}

// What the kernel maps or reads of the segment lies within the file.
static bool segment_in_file(const struct elf_segment *segment, const struct stat *st)
{
	if (segment->type != PT_LOAD && segment->type != PT_INTERP)
		return true;
	uint64_t size = static_cast<uint64_t>(st->st_size);
	// Subtracting after the first comparison avoids a sum that could wrap: in a 1000-byte file,
	// offset 900 leaves at most 100 for filesz.
	return segment->offset <= size && segment->filesz <= size - segment->offset;
}

const struct processor *elf_processor(int fd, const struct stat *st, enum elf_use use, bool *interpreted)
{
	struct elf_header header;
	if (!read_elf_header(fd, &header))
		return NULL;
	const struct processor *found = processor_of(&header);
	if (found == NULL || !type_fits(header.type, use) || header.phnum == 0)
		return NULL;
	*interpreted = false;
	for (uint16_t i = 0; i < header.phnum; i++) {
		struct elf_segment segment;
		if (!read_segment(fd, &header, i, &segment) || !segment_in_file(&segment, st))
			return NULL;
		if (segment.type == PT_INTERP)
			*interpreted = true;
	}
	return found;
}
