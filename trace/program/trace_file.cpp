// SPDX-License-Identifier: MIT
#include "trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"
#include "loader_places.h"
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

// Where path is or would be created: its real directory and its name, in
// memory of its own; null where the directory does not resolve.
static char *real_place(const char *path)
{
	const char *slash = strrchr(path, '/');
	char *dir = slash == NULL ? join(".", "", "") : strndup(path, slash == path ? 1 : static_cast<size_t>(slash - path));
	if (dir == NULL)
		fail(NULL, strerror(ENOMEM));
	char *real = realpath(dir, NULL);
	free(dir);
	if (real == NULL)
		return NULL;
	char *place = join(real, "/", slash != NULL ? slash + 1 : path);
	free(real);
	return place;
}

// Whether file names the file at path, or, where neither exists yet, the
// same place.
static bool same_place(const char *file, const char *path)
{
	struct stat st;
	if (stat(path, &st) == 0)
		return is_file(file, &st);
	if (stat(file, &st) == 0)
		return false;
	char *file_place = real_place(file);
	char *place = real_place(path);
	bool same = file_place != NULL && place != NULL && strcmp(file_place, place) == 0;
	free(file_place);
	free(place);
	return same;
}

// The other processor's loader beside the loader, or the runtime the
// loader opens first: the start would find the trace there.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): two paths, as open(2) and stat(2) take them
static void check_loaders_places(const char *file, const char *loader, const struct processor *traced)
{
	for (const struct processor &p : processors) {
		if (&p == traced)
			continue;
		char *other = beside_loader(loader, p.loader);
		bool same = other != NULL && same_place(file, other);
		free(other);
		if (!same)
			continue;
		char problem[96];
		(void)snprintf(problem, sizeof problem, "is the %s loader beside the one traced, which the trace would overwrite",
			       p.name);
		fail(file, problem);
	}
	char *candidate = location_candidate(loader, traced);
	bool same = candidate != NULL && same_place(file, candidate);
	free(candidate);
	if (same)
		fail(file, "is where the loader looks for its runtime first, which the trace would overwrite");
}

void check_trace_file(const char *file, const char *loader, const struct stat *loader_st,
		      const struct processor *traced, const char *argv0)
{
	if (file == NULL)
		return;
	if (is_file(file, loader_st))
		fail(file, "is the loader, which the trace would overwrite");
	check_loaders_places(file, loader, traced);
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
