// SPDX-License-Identifier: MIT
#include "tracing_library.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "../quote.h"
#include "audit_room.h"
#include "fail.h"
#include "path_search.h"

#define LIBRARY_DIR "/../lib/zelk-trace/"
#define LIBRARY_NAME "/zelk-trace.so"

char *tracing_library_path(const char *dir, const struct processor *p)
{
	char *path = join(dir, LIBRARY_DIR, p->directory);
	char *library = join(path, LIBRARY_NAME, "");
	free(path);
	return library;
}

[[noreturn]] static void no_tracing_library(const char *loader, const struct processor *p,
					   const char *path, const char *problem)
{
	size_t len = QUOTED_SIZE(strlen(path)) + strlen(problem) + 64;
	char *text = static_cast<char *>(allocate(len));
	int n = snprintf(text, len, "no tracing library for %s: ", p->name);
	n += static_cast<int>(quote(text + n, path));
	(void)snprintf(text + n, len - static_cast<size_t>(n), ": %s", problem);
	fail(loader, text);
}

// What LD_AUDIT cannot carry as it stands: the dynamic linker splits it at
// colons, expands dynamic string tokens ($ORIGIN, $LIB, $PLATFORM) in it,
// and passes over, without a word, a name of 255 bytes or more.
static void check_audit_path(const char *library)
{
	if (strchr(library, ':') != NULL)
		fail(library, "its path holds a colon, which LD_AUDIT cannot carry");
	if (strchr(library, '$') != NULL)
		fail(library, "its path holds a '$', which the dynamic linker would take for a token");
	if (strlen(library) > AUDIT_NAME_MAX)
		fail(library, "its path is longer than the 254 bytes LD_AUDIT carries");
}

// The library at its path is a shared library of the processor's.
static void check_library_file(const char *loader, const struct processor *p, const char *library,
			       struct stat *checked)
{
	int fd = open(library, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		no_tracing_library(loader, p, library, strerror(errno));
	struct stat st = {};
	bool interpreted = false;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || elf_processor(fd, &st, AS_LIBRARY, &interpreted) != p) {
		int saved = S_ISDIR(st.st_mode) ? EISDIR : 0;
		close(fd);
		char problem[64];
		(void)snprintf(problem, sizeof problem, "not an %s shared library", p->name);
		no_tracing_library(loader, p, library, saved != 0 ? strerror(saved) : problem);
	}
	// The dynamic linker would pass over it, and the start go on
	// untraced.
	struct statvfs mount;
	if (fstatvfs(fd, &mount) == 0 && (mount.f_flag & ST_NOEXEC) != 0) {
		close(fd);
		no_tracing_library(loader, p, library, "on a noexec mount, from which nothing can be loaded");
	}
	close(fd);
	*checked = st;
}

char *tracing_library(const char *loader, const struct processor *p, const char *argv0, struct stat *checked)
{
	char *dir = own_directory(argv0);
	char *library = tracing_library_path(dir, p);
	free(dir);
	check_library_file(loader, p, library, checked);
	char *real = realpath(library, NULL);
	if (real == NULL)
		no_tracing_library(loader, p, library, strerror(errno));
	free(library);
	check_audit_path(real);
	return real;
}
