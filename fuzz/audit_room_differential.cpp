// SPDX-License-Identifier: MIT
// zelk-trace's audit-room check against the dynamic linker itself: each
// input's environment, with one real audit module last, starts a tiny
// program, and the dynamic linker ends that start with status 127 exactly
// where it has no room for the module (its message names the audit
// modules).  zelk-trace must refuse exactly those starts.

#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audit_room.h"
#include "environment_input.h"
#include "fail_caught.h"

enum verdict { STARTS, NO_ROOM, OTHER };

static bool refused_by_zelk_trace(char **env)
{
	if (setjmp(fuzz_refused) != 0)
		return true;
	// The tiny program, like the loader, names no audit lists of its own.
	const struct audit_lists none = {0, 0};
	check_audit_room("loader", env, &none);
	return false;
}

// What the dynamic linker does with the start, and the standard error it
// wrote (to show a disagreement).
static enum verdict dynamic_linker_verdict(char **env, char *err, size_t size)
{
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) != 0)
		abort();
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
	char program[] = FUZZ_TINY_PROGRAM;
	char *argv[] = {program, NULL};
	pid_t pid;
	if (posix_spawn(&pid, program, &actions, NULL, argv, env) != 0)
		abort();
	posix_spawn_file_actions_destroy(&actions);
	close(pipe_fds[1]);
	size_t got = 0;
	for (ssize_t n; got + 1 < size && (n = read(pipe_fds[0], err + got, size - 1 - got)) > 0;)
		got += static_cast<size_t>(n);
	err[got] = '\0';
	char rest[256];
	while (read(pipe_fds[0], rest, sizeof rest) > 0)
		continue;
	close(pipe_fds[0]);
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		abort();
	if (WEXITSTATUS(status) == 0)
		return STARTS;
	return WEXITSTATUS(status) == 127 && strstr(err, "audit modules") != NULL ? NO_ROOM : OTHER;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char **env = environment_of(data, size, "LD_AUDIT=" FUZZ_AUDIT_MODULE);
	static char err[1 << 16];
	enum verdict linker = dynamic_linker_verdict(env, err, sizeof err);
	bool refused = refused_by_zelk_trace(env);
	if (linker != OTHER && refused != (linker == NO_ROOM)) {
		(void)fprintf(stderr, "disagreement: zelk-trace %s, the dynamic linker %s\n",
			      refused ? "refuses" : "starts", linker == NO_ROOM ? "has no room" : "starts");
		for (size_t i = 0; env[i] != NULL; i++)
			(void)fprintf(stderr, "  %s\n", env[i]);
		(void)fprintf(stderr, "the dynamic linker's standard error:\n%s", err);
		abort();
	}
	free_environment(env);
	return 0;
}
