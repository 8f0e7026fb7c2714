// SPDX-License-Identifier: MIT
#include "elf_read.h"

#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// Reads fixed-size pieces of an ELF file with pread, so the descriptor's own position never moves,
// and decodes them into structures that are the same for both classes. The header has to be read
// first: its wide flag, phoff and phentsize steer every later read_segment. A short read, such as
// one that runs past the end of the file, counts as a failure.
bool read_at(int fd, void *buf, size_t size, uint64_t offset)
{
	return pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

bool read_elf_header(int fd, struct elf_header *header)
{
	unsigned char h[sizeof(Elf64_Ehdr)];
	// The shorter 32-bit header is enough for the identification bytes, so a small 32-bit file is
	// not refused for lacking 64 bytes.
	if (!read_at(fd, h, sizeof(Elf32_Ehdr), 0) || memcmp(h, ELFMAG, SELFMAG) != 0 ||
	    h[EI_DATA] != ELFDATA2LSB || h[EI_VERSION] != EV_CURRENT)
		return false;
	bool wide = h[EI_CLASS] == ELFCLASS64;
	if (!wide && h[EI_CLASS] != ELFCLASS32)
		return false;
	if (wide && !read_at(fd, h, sizeof(Elf64_Ehdr), 0))
		return false;
	header->elf_class = h[EI_CLASS];
	header->wide = wide;
	header->type = read_le16(h + ELF_FIELD(wide, Ehdr, e_type));
	header->machine = read_le16(h + ELF_FIELD(wide, Ehdr, e_machine));
	header->phoff = read_le_address(h + ELF_FIELD(wide, Ehdr, e_phoff), wide);
	header->phentsize = read_le16(h + ELF_FIELD(wide, Ehdr, e_phentsize));
	header->phnum = read_le16(h + ELF_FIELD(wide, Ehdr, e_phnum));
	return true;
}

bool read_segment(int fd, const struct elf_header *header, uint16_t index, struct elf_segment *segment)
{
	bool wide = header->wide;
	size_t size = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
	unsigned char ph[sizeof(Elf64_Phdr)];
	// With phoff 64 and entries of 56 bytes, index 2 is read at 176.
	if (header->phentsize != size || !read_at(fd, ph, size, header->phoff + static_cast<uint64_t>(index) * size))
		return false;
	segment->type = read_le32(ph + ELF_FIELD(wide, Phdr, p_type));
	segment->offset = read_le_address(ph + ELF_FIELD(wide, Phdr, p_offset), wide);
	segment->vaddr = read_le_address(ph + ELF_FIELD(wide, Phdr, p_vaddr), wide);
	segment->filesz = read_le_address(ph + ELF_FIELD(wide, Phdr, p_filesz), wide);
	return true;
}
