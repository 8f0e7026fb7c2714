// SPDX-License-Identifier: MIT
#include "loader_check.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"

const struct processor *check_loader(const char *loader, int fd, struct stat *st)
{
	if (fstat(fd, st) != 0)
		fail(loader, strerror(errno));
	if (!S_ISREG(st->st_mode))
		fail(loader, S_ISDIR(st->st_mode) ? strerror(EISDIR) : strerror(EACCES));
	if (access(loader, X_OK) != 0)
		fail(loader, strerror(errno));
	bool interpreted = false;
	const struct processor *p = elf_processor(fd, st, AS_PROGRAM, &interpreted);
	if (p == NULL)
		fail(loader, "not an " PROCESSOR_NAMES " executable");
	if (!interpreted)
		fail(loader, "not a dynamically linked executable, into which nothing can be put");
	return p;
}
