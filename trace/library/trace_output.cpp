// SPDX-License-Identifier: MIT
// The trace ends where it can no longer be written, or is no longer its
// own: the loader goes on as it would without it.

#include "trace_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "../quote.h"

static int trace_fd = -1;  // -1: not tracing, or no longer
static dev_t trace_dev;    // the file it names, while it is this library's
static ino_t trace_ino;
static pid_t traced_pid;   // the process zelk-trace started
static struct timespec start;

long long microseconds_since_start(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// No 64-bit division: on i386 that would need libgcc_s.
	long long us = static_cast<long long>(now.tv_sec - start.tv_sec) * 1000000;
	return us + (now.tv_nsec - start.tv_nsec) / 1000;
}

// The kernel's signal mask, set and read whole: the C library's own
// sigprocmask leaves out the two signals it keeps for itself (32 and 33),
// which the caller may have blocked all the same.
static void set_signal_mask(int how, const sigset_t *set, sigset_t *old)
{
	const long kernel_set_size = 8;  // 64 signals
	syscall(SYS_rt_sigprocmask, how, set, old, kernel_set_size);
}

// The signal the failed write raised, if the write is what raised it.
static void take_own_signal(int sig, bool was_pending)
{
	if (was_pending)
		return;
	sigset_t one;
	sigemptyset(&one);
	sigaddset(&one, sig);
	const struct timespec none = {0, 0};
	sigtimedwait(&one, NULL, &none);
}

// A write that cannot end or stop the process: neither with SIGPIPE, where
// the reader has gone away, nor with SIGXFSZ, where the trace file reaches
// the caller's file size limit, nor with SIGTTOU, where a background job
// writes to a terminal set to tostop (the kernel lets the write through).
// The loader would get none of them without the trace; one the caller left
// pending stays so.
static ssize_t write_quietly(int fd, const char *buf, size_t len)
{
	sigset_t guarded;
	sigset_t old;
	sigset_t pending;
	sigemptyset(&guarded);
	sigaddset(&guarded, SIGPIPE);
	sigaddset(&guarded, SIGXFSZ);
	sigaddset(&guarded, SIGTTOU);
	set_signal_mask(SIG_BLOCK, &guarded, &old);
	sigpending(&pending);
	bool pipe_pending = sigismember(&pending, SIGPIPE) == 1;
	bool size_pending = sigismember(&pending, SIGXFSZ) == 1;
	ssize_t got = write(fd, buf, len);
	int saved = errno;
	if (got < 0 && saved == EPIPE)
		take_own_signal(SIGPIPE, pipe_pending);
	if (got < 0 && saved == EFBIG)
		take_own_signal(SIGXFSZ, size_pending);
	set_signal_mask(SIG_SETMASK, &old, NULL);
	errno = saved;
	return got;
}

// Whether the write to fd that just failed may go on: one interrupted by a
// caller's signal handler, or one that would block a descriptor left
// non-blocking, which then waits until it can.
static bool may_go_on(int fd)
{
	if (errno == EINTR)
		return true;
	if (errno != EAGAIN && errno != EWOULDBLOCK)
		return false;
	struct pollfd wait = {fd, POLLOUT, 0};
	while (poll(&wait, 1, -1) < 0)
		if (errno != EINTR)
			return false;
	return true;
}

// All len bytes, or false where the file refuses them for good; *done
// counts those written.
static bool write_whole(int fd, const char *buf, size_t len, size_t *done)
{
	for (*done = 0; *done < len;) {
		ssize_t got = write_quietly(fd, buf + *done, len - *done);
		if (got > 0)
			*done += static_cast<size_t>(got);
		else if (got == 0 || !may_go_on(fd))
			return false;
	}
	return true;
}

// Where a line written to fd begins when that is the end of a regular
// file, or -1: only there can a cut line be taken back without taking
// anything else.
static off_t file_end_at(int fd)
{
	struct stat st;
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return -1;
	off_t at = (flags & O_APPEND) != 0 ? st.st_size : lseek(fd, 0, SEEK_CUR);
	return at == st.st_size ? at : -1;
}

// The part of a line the file took before it refused the rest: the trace
// ends with its last whole line.  Only where the part is still the file's
// end: what another writer of the file added meanwhile stays.
static void take_back(int fd, off_t end, size_t done)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || st.st_size != end + static_cast<off_t>(done))
		return;
	if (ftruncate(fd, end) == 0 && (fcntl(fd, F_GETFL) & O_APPEND) == 0)
		lseek(fd, end, SEEK_SET);
}

bool write_line(int fd, const char *text)
{
	static const char prefix[] = "zelk-trace: ";
	size_t len = strlen(text);
	char *line = static_cast<char *>(malloc(sizeof prefix - 1 + QUOTED_SIZE(len) + 1));
	if (line == NULL)
		return false;
	memcpy(line, prefix, sizeof prefix - 1);
	size_t n = sizeof prefix - 1;
	n += quote(line + n, text);
	line[n++] = '\n';
	off_t end = file_end_at(fd);
	size_t done = 0;
	bool written = write_whole(fd, line, n, &done);
	if (!written && done > 0 && end >= 0)
		take_back(fd, end, done);
	free(line);
	return written;
}

bool begin_trace(int fd, const struct timespec *started)
{
	start = *started;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	trace_dev = st.st_dev;
	trace_ino = st.st_ino;
	trace_fd = fd;
	traced_pid = getpid();
	return true;
}

// Whether the trace's descriptor is still the one zelk-trace handed over:
// a constructor may have put one of its own at that number (which then is
// not close-on-exec, or names another file).
static bool trace_is_ours(void)
{
	struct stat st;
	int flags = fcntl(trace_fd, F_GETFD);
	return flags >= 0 && (flags & FD_CLOEXEC) != 0 && fstat(trace_fd, &st) == 0 &&
	       st.st_dev == trace_dev && st.st_ino == trace_ino;
}

void stop_tracing(void)
{
	if (trace_is_ours())
		close(trace_fd);
	trace_fd = -1;
}

bool tracing(void)
{
	if (trace_fd >= 0 && getpid() != traced_pid)
		stop_tracing();
	return trace_fd >= 0;
}

// Variadic as printf is, whose formats it takes.
void report(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
	if (!trace_is_ours()) {
		trace_fd = -1;
		return;
	}
	va_list args;
	va_start(args, format);
	char *text = NULL;
	if (vasprintf(&text, format, args) >= 0) {
		if (!write_line(trace_fd, text))
			stop_tracing();
		free(text);
	}
	va_end(args);
}
