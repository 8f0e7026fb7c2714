// SPDX-License-Identifier: MIT
// zelk-trace [-o FILE] LOADER [ARGUMENT...]: start LOADER (zelk or zelk64,
// a path or a name found on PATH) with the arguments and the caller's
// environment, with the tracing library of its processor as an audit
// module of the dynamic linker.  That library reports each step of the
// loader's search, one line each, on standard error or in FILE; the
// loader's own output stays where it was.
//
// What zelk-trace cannot do it says in one line, with status 2, and the
// loader is not started.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "../handover.h"
#include "audit_room.h"
#include "caller_environment.h"
#include "command_line.h"
#include "fail.h"
#include "handover_send.h"
#include "lend_entry.h"
#include "loader_check.h"
#include "path_search.h"
#include "privilege.h"
#include "processor.h"
#include "trace_file.h"
#include "tracing_library.h"

// The dynamic linker loads no audit module into a privileged start.
static void check_unprivileged(const char *loader, int fd, const struct stat *st)
{
	const char *privilege = privilege_of(fd, st);
	if (privilege == NULL)
		return;
	char problem[128];
	(void)snprintf(problem, sizeof problem, "starts with privileges (%s), where nothing can be preloaded",
		       privilege);
	fail(loader, problem);
}

// The line that says the program is not a zelk loader, to be freed; null
// when it is one.
static char *not_a_zelk_loader_note(const char *why)
{
	char *note = NULL;
	if (why != NULL && asprintf(&note, "not a zelk loader: %s; started all the same", why) < 0)
		fail(NULL, strerror(ENOMEM));
	return note;
}

// The loader and the tracing library are checked once more just before the
// exec: what the dynamic linker loads is then the file that was checked.
static void check_unchanged(const char *loader, const struct stat *loader_st, const char *library,
			    const struct stat *library_st, const struct processor *p)
{
	if (!is_file(loader, loader_st))
		fail(loader, "changed while zelk-trace checked it");
	int fd = open(library, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	bool interpreted = false;
	bool same = fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == library_st->st_dev &&
		    st.st_ino == library_st->st_ino && elf_processor(fd, &st, AS_LIBRARY, &interpreted) == p;
	if (fd >= 0)
		close(fd);
	if (!same)
		fail(library, "changed while zelk-trace checked it");
}

static void stamp_start(struct handover *message)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	message->start_sec = static_cast<uint32_t>(now.tv_sec);
	message->start_nsec = static_cast<uint32_t>(now.tv_nsec);
}

int main(int argc, char **argv)
{
	if (caller_environment() == NULL)
		fail(NULL, strerror(ENOMEM));
	struct command_line line = parse_command_line(argc, argv);
	const char *file = line.trace_file;
	char *loader = find_on_path(line.loader_argv[0]);
	// Not to wait on a FIFO: only a regular file is taken.
	int fd = open(loader, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		fail(loader, strerror(errno));
	struct stat loader_st;
	const struct processor *processor = check_loader(loader, fd, &loader_st);
	check_unprivileged(loader, fd, &loader_st);
	const char *not_zelk_reason = not_a_zelk_loader(fd);
	struct audit_lists own_audit = program_audit_lists(fd);
	close(fd);
	struct stat library_st;
	char *library = tracing_library(loader, processor, argv[0], &library_st);
	struct handover message = {};
	message.magic = HANDOVER_MAGIC;
	char **env = traced_environment(library, &message);
	check_audit_room(loader, env, &own_audit);
	int trace_fd = open_trace(file);

	char *note = not_a_zelk_loader_note(not_zelk_reason);
	struct handover_texts texts = {
	    message.appended != 0 ? "" : caller_environment()[message.slot],
	    loader,
	    file != NULL ? file : "standard error",
	    note != NULL ? note : "",
	};
	stamp_start(&message);
	hand_over(&message, &texts, trace_fd);
	free(note);
	check_unchanged(loader, &loader_st, library, &library_st, processor);
	// Not through a caller's preload that wraps execve: the caller's own
	// exec of zelk-trace went through it already.
	syscall(SYS_execve, loader, line.loader_argv, env);
	fail(loader, strerror(errno));
}
