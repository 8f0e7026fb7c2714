// SPDX-License-Identifier: MIT
// Numbers as a little-endian file holds them, at any alignment.
#pragma once

#include <stdint.h>

static inline uint16_t read_le16(const unsigned char *p)
{
	return static_cast<uint16_t>(p[0] | p[1] << 8);
}

static inline uint32_t read_le32(const unsigned char *p)
{
	return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

// An ELF address, offset or size: 8 bytes in a wide (ELFCLASS64) file, else 4.
static inline uint64_t read_le_address(const unsigned char *p, bool wide)
{
	return wide ? read_le32(p) | static_cast<uint64_t>(read_le32(p + 4)) << 32 : read_le32(p);
}
