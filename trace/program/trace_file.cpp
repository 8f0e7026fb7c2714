// SPDX-License-Identifier: MIT
#include "trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"
#include "path_search.h"
#include "processor.h"
#include "tracing_library.h"

bool is_file(const char *path, const struct stat *st)
{
	struct stat named;
	return stat(path, &named) == 0 && named.st_dev == st->st_dev && named.st_ino == st->st_ino;
}

// Whether path names the file the open descriptor fd is for.
static bool names_file_of(const char *path, int fd)
{
	struct stat open_file;
	return fstat(fd, &open_file) == 0 && is_file(path, &open_file);
}

// Whether file is the tracing library for p that lies in dir.
static bool is_tracing_library(const char *file, const struct processor *p, const char *dir)
{
	char *library = tracing_library_path(dir, p);
	struct stat st;
	bool same = stat(library, &st) == 0 && is_file(file, &st);
	free(library);
	return same;
}

void check_trace_file(const char *file, const struct stat *loader, const char *argv0)
{
	if (file == NULL)
		return;
	if (is_file(file, loader))
		fail(file, "is the loader, which the trace would overwrite");
	char *dir = own_directory(argv0);
	for (const struct processor &p : processors) {
		if (!is_tracing_library(file, &p, dir))
			continue;
		char problem[96];
		(void)snprintf(problem, sizeof problem, "is the tracing library for %s, which the trace would overwrite",
			       p.name);
		free(dir);
		fail(file, problem);
	}
	free(dir);
}

int open_trace(const char *file)
{
	int fd = -1;
	if (file == NULL || names_file_of(file, 2))
		fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
	else if (names_file_of(file, 1))
		fd = fcntl(1, F_DUPFD_CLOEXEC, 0);
	else
		fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0)
		fail(file != NULL ? file : "standard error", strerror(errno));
	return fd;
}
