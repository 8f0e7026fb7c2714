// SPDX-License-Identifier: MIT
// The processors zelk-trace traces loaders of, and recognising an ELF file
// of one of them.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

struct processor {
	const char *name;       // as the trace says it
	const char *directory;  // of its tracing library
	unsigned char elf_class;
	uint16_t machine;
};

// PROCESSOR_COUNT, the table's rows, is the build's, and so is
// PROCESSOR_NAMES, their names joined by "or".
extern const struct processor processors[PROCESSOR_COUNT];

// What the file is to be: a program (an executable, or a position-
// independent one), or a shared library.
enum elf_use { AS_PROGRAM, AS_LIBRARY };

// The processor of the little-endian ELF file at fd, of the type its use
// asks for, and whether it asks for a program interpreter; null if it is
// none of these, or cut short.
const struct processor *elf_processor(int fd, const struct stat *st, enum elf_use use, bool *interpreted);
