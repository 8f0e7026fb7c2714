// SPDX-License-Identifier: MIT
// What a start may load is an ELF file, or is found by the runtime's file
// name: the trace is never written over the one, nor made as the other,
// whatever name, link, search path or shared descriptor leads there, nor
// written into a file that cannot be read to tell.

#include "trace_file.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"
#include "zelk.h"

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

// A link's target, taken from the link's own directory when relative; in
// memory of its own.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): two paths, as symlink(2) takes them
static char *link_target(const char *link, const char *target)
{
	const char *slash = strrchr(link, '/');
	if (target[0] == '/' || slash == NULL)
		return join(target, "", "");
	char *dir = strndup(link, static_cast<size_t>(slash - link) + 1);
	if (dir == NULL)
		fail(NULL, strerror(ENOMEM));
	char *path = join(dir, target, "");
	free(dir);
	return path;
}

// The path at the end of path's chain of symbolic links, dangling or
// not: where the file is, or would be created.  In memory of its own.
static char *final_path(const char *path)
{
	char *at = join(path, "", "");
	for (int hops = 0; hops < 40; hops++) {
		struct stat st;
		char target[PATH_MAX];
		ssize_t len = lstat(at, &st) == 0 && S_ISLNK(st.st_mode) ? readlink(at, target, sizeof target - 1) : -1;
		if (len <= 0)
			break;
		target[len] = '\0';
		char *next = link_target(at, target);
		free(at);
		at = next;
	}
	return at;
}

// The name is judged at the end of path's links; file is the trace file
// as the caller named it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the path read, then the name the caller gave
static void check_name(const char *path, const char *file)
{
	char *at = final_path(path);
	const char *slash = strrchr(at, '/');
	bool runtime_name = strcmp(slash != NULL ? slash + 1 : at, ZELK_RUNTIME_FILE) == 0;
	free(at);
	if (runtime_name)
		fail(file, "is named " ZELK_RUNTIME_FILE ", as a runtime is, which a start could load");
}

// Whether the file open at fd is the one its own directory gives for the
// runtime's name: a hard link beside the runtime, or the name in another
// case where the directory folds case.  The file the trace would have made
// there is taken away again.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the path read, then the name the caller gave
static void check_runtime_beside(const char *path, const char *file, int fd, bool made)
{
	char *at = final_path(path);
	const char *slash = strrchr(at, '/');
	size_t dir_len = slash != NULL ? static_cast<size_t>(slash - at) + 1 : 0;
	char *beside = static_cast<char *>(allocate(dir_len + sizeof ZELK_RUNTIME_FILE));
	memcpy(beside, at, dir_len);
	memcpy(beside + dir_len, ZELK_RUNTIME_FILE, sizeof ZELK_RUNTIME_FILE);
	bool same = names_file_of(beside, fd);
	free(beside);
	if (same && made)
		unlink(at);
	free(at);
	if (same) {
		close(fd);
		fail(file, "is named " ZELK_RUNTIME_FILE ", as a runtime is, which a start could load");
	}
}

[[noreturn]] static void cannot_tell(const char *file, int err)
{
	char problem[160];
	(void)snprintf(problem, sizeof problem, "cannot be read to tell whether a start could load it: %s",
		       strerror(err));
	fail(file, problem);
}

// Whether the regular file open for writing at fd, read through path,
// begins as an ELF file does.  One too short to be one is not; one that
// cannot be read to tell (not by the caller, where other users' starts
// may read it, or for want of a descriptor) is refused.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the path read, then the name the caller gave
static bool is_elf_file(const char *path, const char *file, int fd, const struct stat *st)
{
	if (st->st_size < SELFMAG)
		return false;
	int rfd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (rfd < 0)
		cannot_tell(file, errno);
	struct stat read_st;
	unsigned char magic[SELFMAG];
	bool same = fstat(rfd, &read_st) == 0 && read_st.st_dev == st->st_dev && read_st.st_ino == st->st_ino;
	ssize_t got = same ? pread(rfd, magic, sizeof magic, 0) : 0;
	int saved = errno;
	close(rfd);
	if (!same) {
		close(fd);
		fail(file, "changed while zelk-trace checked it");
	}
	if (got < 0)
		cannot_tell(file, saved);
	return got == SELFMAG && memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the path read, then the name the caller gave
static void check_not_elf(const char *path, const char *file, int fd)
{
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && is_elf_file(path, file, fd, &st)) {
		close(fd);
		fail(file, "is an ELF file, a program or library, which the trace would overwrite");
	}
}

// The trace file, checked while still as it was, then emptied.  Written at
// its end: should it become a program or library all the same (copied
// over as the trace goes on), the trace is added after its bytes, never
// over them.
static int open_checked(const char *file)
{
	check_name(file, file);
	int fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
	bool made = false;
	if (fd < 0 && errno == ENOENT) {
		// Made here only where nothing is there yet: a file that appears
		// meanwhile is opened as any other, never taken away.
		char *at = final_path(file);
		fd = open(at, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		made = fd >= 0;
		if (fd < 0 && errno == EEXIST)
			fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
		int err = errno;
		free(at);
		errno = err;
	}
	if (fd < 0)
		fail(file, strerror(errno));
	check_runtime_beside(file, file, fd, made);
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return fd;
	check_not_elf(file, file, fd);
	if (ftruncate(fd, 0) != 0)
		fail(file, strerror(errno));
	return fd;
}

// The standard stream's descriptor, shared with the trace file named
// file: judged as a file opened anew is, through the stream's own link,
// since the trace is written into it all the same.
static int share_stream(int stream, const char *file)
{
	char path[32];
	(void)snprintf(path, sizeof path, "/proc/self/fd/%d", stream);
	check_name(path, file);
	int fd = fcntl(stream, F_DUPFD_CLOEXEC, 0);
	if (fd < 0)
		fail(file, strerror(errno));
	check_runtime_beside(path, file, fd, false);
	check_not_elf(path, file, fd);
	return fd;
}

int open_trace(const char *file)
{
	if (file == NULL) {
		int fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
		if (fd < 0)
			fail("standard error", strerror(errno));
		return fd;
	}
	if (names_file_of(file, 2))
		return share_stream(2, file);
	if (names_file_of(file, 1))
		return share_stream(1, file);
	return open_checked(file);
}
