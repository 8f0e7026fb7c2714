// SPDX-License-Identifier: MIT
// zelk-trace's reading of the loader's and the tracing library's files:
// the header, the program headers, the dynamic section and the dynamic
// symbols, whatever the file holds.  Also: a file that serves as the
// tracing library serves as a program, and a loader zelk-trace would start
// is a program of a processor it knows.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fail_caught.h"
#include "loader_check.h"
#include "processor.h"

// One file for every input, rewritten each time.
static int input_file(void)
{
	static int fd = -1;
	if (fd < 0 && (fd = memfd_create("elf", 0)) < 0) {
		perror("memfd_create");
		abort();
	}
	return fd;
}

static void write_input(int fd, const uint8_t *data, size_t size)
{
	if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
		perror("writing the input");
		abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int fd = input_file();
	write_input(fd, data, size);
	struct stat st;
	if (fstat(fd, &st) != 0)
		abort();
	bool interpreted = false;
	const struct processor *as_program = elf_processor(fd, &st, AS_PROGRAM, &interpreted);
	const struct processor *as_library = elf_processor(fd, &st, AS_LIBRARY, &interpreted);
	if (as_library != NULL && as_library != as_program)
		abort();
	(void)not_a_zelk_loader(fd);

	char path[64];
	(void)snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	struct stat checked;
	if (setjmp(fuzz_refused) == 0 && check_loader(path, fd, &checked) != as_program)
		abort();
	return 0;
}
