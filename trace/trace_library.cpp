// SPDX-License-Identifier: MIT
// The tracing library zelk-trace puts into a loader.  It is an audit
// module of the dynamic linker (LD_AUDIT), so it lives in a namespace of
// its own: nothing of it is visible to the loader, to the caller's
// preloads or to the runtime, and it runs before any of their code.
//
// At the start it takes what zelk-trace left for it (the trace descriptor
// and the caller's environment entry that zelk-trace lent to LD_AUDIT), and
// puts that entry back, so every constructor, the loader and the runtime
// see the environment the caller made.  Then, as the dynamic linker binds
// the loader's own imports, it binds the few the search uses to the
// reporters below: calls from anywhere else never reach them.  Each
// reporter passes the call on and writes one line per step of the search,
// up to the hand-over; the loader's dlopen and dlsym calls are passed on as
// tail calls, so the C library still sees the loader as their caller (which
// decides what $ORIGIN means).  Nothing here runs code of the loader's
// namespace that the loader would not run itself, or leaves its errno
// other than it was.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "handover.h"
#include "quote.h"

#if defined(__x86_64__)
#define PROCESSOR_NAME "x86-64"
#else
#define PROCESSOR_NAME "i386"
#endif

#define ENTRY_NAME "__zelk_main"
#define SEARCH_PATH_VARIABLE "ZELKDLLPATH"

#if defined(__clang__)
#define TAIL_CALL [[clang::musttail]]
#else
// GCC makes these calls jumps at -O2; the suite's $ORIGIN case sees it if
// it ever does not.
#define TAIL_CALL
#endif

typedef void *(*dlopen_fn)(const char *, int);
typedef char *(*dlerror_fn)(void);
typedef void *(*dlsym_fn)(void *, const char *);
typedef char *(*getenv_fn)(const char *);
typedef ssize_t (*readlink_fn)(const char *, char *, size_t);
typedef char *(*realpath_fn)(const char *, char *);
typedef int *(*errno_location_fn)(void);
typedef size_t (*fwrite_fn)(const void *, size_t, size_t, FILE *);

// The functions the loader's imports were bound to before this library
// bound them to its reporters.
static dlopen_fn next_dlopen;
static dlerror_fn next_dlerror;
static dlsym_fn next_dlsym;
static getenv_fn next_secure_getenv;
static readlink_fn next_readlink;
static realpath_fn next_realpath;
static fwrite_fn next_fwrite;

static int trace_fd = -1;  // -1: not tracing, or no longer
static dev_t trace_dev;    // the file it names, while it is this library's
static ino_t trace_ino;
static pid_t traced_pid;   // the process zelk-trace started
static struct timespec start;
static bool search_path_read;
static char *pending_open;  // the candidate asked for last; its outcome shows at the next call
// The error text taken for the trace, kept for the loader's own dlerror
// call, with the errno that taking it left.
static char *failed_open_reason;
static int failed_open_errno;
// The name the loader looks up in the library that opened, until the
// outcome shows.
static const char *pending_lookup;
static struct link_map *main_program;  // the loader
// The C library of the loader's namespace, where its errno lives: this
// library's own C library is another copy, with an errno of its own.
static struct link_map *loader_libc;

static long long microseconds_since_start(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// No 64-bit division: on i386 that would need libgcc_s.
	long long us = static_cast<long long>(now.tv_sec - start.tv_sec) * 1000000;
	return us + (now.tv_nsec - start.tv_nsec) / 1000;
}

// A write that a reader gone away cannot end with SIGPIPE: the loader
// would not get that signal without the trace.
static ssize_t write_quietly(int fd, const char *buf, size_t len)
{
	sigset_t pipe, old, pending;
	sigemptyset(&pipe);
	sigaddset(&pipe, SIGPIPE);
	sigprocmask(SIG_BLOCK, &pipe, &old);
	sigpending(&pending);
	bool was_pending = sigismember(&pending, SIGPIPE) == 1;
	ssize_t got = write(fd, buf, len);
	int saved = errno;
	if (got < 0 && saved == EPIPE && !was_pending) {
		const struct timespec none = {0, 0};
		sigtimedwait(&pipe, NULL, &none);
	}
	sigprocmask(SIG_SETMASK, &old, NULL);
	errno = saved;
	return got;
}

// One step, one write: "zelk-trace: " and the quoted text.
static bool write_line(int fd, const char *text)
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
	bool written = true;
	for (size_t done = 0; done < n && written;) {
		ssize_t got = write_quietly(fd, line + done, n - done);
		written = got > 0;
		done += written ? static_cast<size_t>(got) : 0;
	}
	free(line);
	return written;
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

// The trace ends where it can no longer be written, or is no longer its
// own: the loader goes on as it would without it.
static void stop_tracing(void)
{
	if (trace_is_ours())
		close(trace_fd);
	trace_fd = -1;
}

// Whether this process is still traced.  A process forked before the
// hand-over (by a candidate's constructor) is not the one zelk-trace
// started: its trace ends there, and it lets go of the descriptor.
static bool tracing(void)
{
	if (trace_fd >= 0 && getpid() != traced_pid)
		stop_tracing();
	return trace_fd >= 0;
}

__attribute__((format(printf, 1, 2))) static void report(const char *format, ...)
{
	if (!trace_is_ours()) {
		trace_fd = -1;
		return;
	}
	va_list args;
	va_start(args, format);
	char *text;
	if (vasprintf(&text, format, args) >= 0) {
		if (!write_line(trace_fd, text))
			stop_tracing();
		free(text);
	}
	va_end(args);
}

// The address of name in the object map, from its GNU hash table.  The
// dynamic linker's own look-ups cannot serve here: from an audit module
// they would have it audit the audit module itself.
static void *find_symbol(const struct link_map *map, const char *name)
{
	const ElfW(Sym) *symbols = NULL;
	const char *strings = NULL;
	const uint32_t *table = NULL;
	for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++) {
		// Loaded objects' tables are already relocated in place.
		const void *at = reinterpret_cast<const void *>(d->d_un.d_ptr);
		if (d->d_tag == DT_SYMTAB)
			symbols = static_cast<const ElfW(Sym) *>(at);
		else if (d->d_tag == DT_STRTAB)
			strings = static_cast<const char *>(at);
		else if (d->d_tag == DT_GNU_HASH)
			table = static_cast<const uint32_t *>(at);
	}
	if (symbols == NULL || strings == NULL || table == NULL)
		return NULL;
	uint32_t hash = 5381;
	for (const char *c = name; *c != '\0'; c++)
		hash = hash * 33 + static_cast<unsigned char>(*c);
	uint32_t buckets = table[0], first = table[1], bloom_words = table[2];
	const uint32_t *bucket = table + 4 + bloom_words * (sizeof(ElfW(Addr)) / 4);
	const uint32_t *chain = bucket + buckets;
	for (uint32_t i = bucket[hash % buckets]; i >= first; i++) {
		uint32_t link = chain[i - first];
		if ((link | 1) == (hash | 1) && strcmp(strings + symbols[i].st_name, name) == 0 &&
		    symbols[i].st_shndx != SHN_UNDEF)
			return reinterpret_cast<void *>(map->l_addr + symbols[i].st_value);
		if ((link & 1) != 0)
			break;
	}
	return NULL;
}

// The loader's errno, or null where its C library is not known.
static int *loader_errno_location(void)
{
	static errno_location_fn location;
	if (location == NULL && loader_libc != NULL)
		location = reinterpret_cast<errno_location_fn>(find_symbol(loader_libc, "__errno_location"));
	return location != NULL ? location() : NULL;
}

static int loader_errno(void)
{
	int *at = loader_errno_location();
	return at != NULL ? *at : 0;
}

static void set_loader_errno(int value)
{
	int *at = loader_errno_location();
	if (at != NULL)
		*at = value;
}

// The last lines, then nothing more: what follows is the runtime's, or the
// loader's exit.
static void finish(const char *outcome)
{
	if (!search_path_read)
		report("ZELKDLLPATH not read");
	report("%s, %lld us after the start", outcome, microseconds_since_start());
	stop_tracing();
	free(pending_open);
	pending_open = NULL;
	pending_lookup = NULL;
}

// The open asked for last has returned, since the loader makes another of
// the calls traced here: its outcome is the dynamic linker's error text.
// Reading that text takes it, so it is kept for the loader's own dlerror
// call, which is the next to read it; the errno that reading sets is the
// loader's only once it makes that call.
static void settle_open(void)
{
	if (pending_open == NULL)
		return;
	int saved = loader_errno();
	const char *why = next_dlerror();
	failed_open_errno = loader_errno();
	set_loader_errno(saved);
	report("tried %s: %s", pending_open, why != NULL ? why : "opened");
	free(pending_open);
	pending_open = NULL;
	free(failed_open_reason);
	failed_open_reason = why != NULL ? strdup(why) : NULL;
}

static void *traced_dlopen(const char *path, int mode)
{
	if (tracing()) {
		settle_open();
		// This open replaces the error text, or clears it.
		free(failed_open_reason);
		failed_open_reason = NULL;
		// Named before the open: what the candidate's constructors do
		// may end the process or the trace.
		report("opening %s", path);
		pending_open = strdup(path);
	}
	TAIL_CALL return next_dlopen(path, mode);
}

// The error text taken for the trace goes to the loader as its own dlerror
// call would have given it, even once the trace has ended.
static char *traced_dlerror(void)
{
	bool traced = tracing();
	if (traced)
		settle_open();
	char *why = failed_open_reason;
	if (why != NULL)
		set_loader_errno(failed_open_errno);
	else
		why = next_dlerror();
	failed_open_reason = NULL;
	if (traced)
		finish(why != NULL ? "nothing opened: the loader reports the last reason and exits with status 1"
				   : "nothing tried: the loader says so and exits with status 1");
	return why;
}

static void report_entry(bool found)
{
	const char *path = pending_open != NULL ? pending_open : "the library";
	if (found) {
		report("%s has %s", path, pending_lookup);
		finish("handed the process over to __zelk_main");
	} else {
		report("%s has no %s", path, pending_lookup);
		finish("the loader says so and exits with status 1");
	}
}

// The loader asks the library that opened for its entry.  The lookup is
// its own, made once: what it finds (after any resolver the entry has) is
// told to this library as a binding, and a lookup that finds nothing ends
// in the loader's message.
static void *traced_dlsym(void *lib, const char *name)
{
	if (tracing()) {
		report("tried %s: opened", pending_open != NULL ? pending_open : "the library");
		pending_lookup = name;
	}
	TAIL_CALL return next_dlsym(lib, name);
}

// The loader's first write after its lookup, when that found nothing.
static size_t traced_fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
	if (tracing() && pending_lookup != NULL)
		report_entry(false);
	TAIL_CALL return next_fwrite(data, size, count, stream);
}

static void report_search_path(const char *name, const char *value)
{
	if (!tracing() || strcmp(name, SEARCH_PATH_VARIABLE) != 0)
		return;
	settle_open();
	search_path_read = true;
	if (value != NULL)
		report("ZELKDLLPATH read: %s", value);
	else
		report("ZELKDLLPATH read: not set");
}

static char *traced_secure_getenv(const char *name)
{
	char *value = next_secure_getenv(name);
	report_search_path(name, value);
	return value;
}

// The loader's own path comes first, before any candidate.
static ssize_t traced_readlink(const char *path, char *buf, size_t size)
{
	ssize_t got = next_readlink(path, buf, size);
	if (!tracing())
		return got;
	if (got >= 0)
		report("own path: %s names %.*s", path, static_cast<int>(got), buf);
	else
		report("own path: %s cannot be read: %s", path, strerror(loader_errno()));
	return got;
}

static char *traced_realpath(const char *path, char *resolved)
{
	char *real = next_realpath(path, resolved);
	if (!tracing())
		return real;
	if (real != NULL)
		report("own path: realpath resolves %s to %s", path, real);
	else
		report("own path: realpath cannot resolve %s: %s", path, strerror(loader_errno()));
	return real;
}

// What zelk-trace could not hand over, or a trace that cannot be written:
// one line, of the subject (if any) and the problem, and the loader does
// not run.
[[noreturn]] static void refuse(const char *subject, const char *problem)
{
	char *text;
	if (subject == NULL)
		write_line(2, problem);
	else if (asprintf(&text, "%s: %s", subject, problem) >= 0)
		write_line(2, text);  // the process ends here
	_exit(2);
}

// The socket zelk-trace left open for this process, or -1.
static int find_handover_socket(void)
{
	char want[64];
	int want_len = snprintf(want, sizeof want, HANDOVER_NAME "%d/", static_cast<int>(getpid()));
	struct rlimit limit;
	rlim_t top = HANDOVER_HIGHEST_FD;
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top)
		top = limit.rlim_cur;
	for (int fd = static_cast<int>(top) - 1; fd >= 0; fd--) {
		struct sockaddr_un address;
		socklen_t len = sizeof address;
		if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &len) != 0 ||
		    address.sun_family != AF_UNIX || len < offsetof(struct sockaddr_un, sun_path) + 1 + static_cast<size_t>(want_len))
			continue;
		if (address.sun_path[0] == '\0' && memcmp(address.sun_path + 1, want, static_cast<size_t>(want_len)) == 0)
			return fd;
	}
	return -1;
}

// Receives the message and the trace descriptor; returns the message
// (to be freed), or null.
static struct handover *receive_handover(int sock, int *fd)
{
	ssize_t size = recv(sock, NULL, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
	if (size < static_cast<ssize_t>(sizeof(struct handover)))
		return NULL;
	struct handover *message = static_cast<struct handover *>(malloc(static_cast<size_t>(size)));
	if (message == NULL)
		return NULL;
	struct iovec data = {message, static_cast<size_t>(size)};
	union {
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} control;
	struct msghdr msg = {};
	msg.msg_iov = &data;
	msg.msg_iovlen = 1;
	msg.msg_control = control.buf;
	msg.msg_controllen = sizeof control.buf;
	struct cmsghdr *cmsg;
	if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) != size ||
	    (cmsg = CMSG_FIRSTHDR(&msg)) == NULL || cmsg->cmsg_type != SCM_RIGHTS ||
	    message->magic != HANDOVER_MAGIC ||
	    sizeof *message + message->entry_size + message->loader_size + message->target_size +
		    message->note_size !=
		static_cast<size_t>(size)) {
		free(message);
		return NULL;
	}
	memcpy(fd, CMSG_DATA(cmsg), sizeof *fd);
	return message;
}

// The kernel's string of the entry lent in place, and what goes back into
// it once the dynamic linker has read the last of LD_AUDIT.
static char *lent_string;
static char *lent_entry;

// The caller's entry goes back into the slot zelk-trace lent to LD_AUDIT,
// in the very array the kernel laid out, so that the environment ends
// where the auxiliary vector begins, as in a start without the trace.  An
// entry lent in place goes back into the kernel's own string (so also into
// /proc/self/environ) as soon as the dynamic linker is done with
// LD_AUDIT; until then the slot names a copy of it.
static bool restore_environment(const struct handover *message, const char *entry)
{
	size_t n = 0;
	while (environ[n] != NULL)
		n++;
	char *slot = message->slot < n ? environ[message->slot] : NULL;
	if (slot == NULL || strncmp(slot, "LD_AUDIT=", 9) != 0)
		return false;
	if (message->appended) {
		if (message->slot != n - 1)
			return false;
		environ[message->slot] = NULL;
		return true;
	}
	// Kept for the life of the process, as the kernel's strings are.
	char *copy = strdup(entry);
	if (copy == NULL)
		return false;
	if (message->in_place && strlen(slot) == strlen(entry)) {
		lent_string = slot;
		lent_entry = copy;
		return true;
	}
	environ[message->slot] = copy;
	return true;
}

// The dynamic linker has loaded every audit module: LD_AUDIT's string is
// no longer read, and the caller's entry takes its bytes back.
static void give_back_lent_string(void)
{
	if (lent_string == NULL)
		return;
	memcpy(lent_string, lent_entry, strlen(lent_entry));
	lent_string = NULL;
	free(lent_entry);
	lent_entry = NULL;
}

static bool take_handover(int sock)
{
	int fd = -1;
	struct handover *message = receive_handover(sock, &fd);
	if (message == NULL)
		return false;
	const char *entry = reinterpret_cast<const char *>(message + 1);
	const char *loader = entry + message->entry_size;
	const char *target = loader + message->loader_size;
	const char *note = target + message->target_size;
	if (entry[message->entry_size - 1] != '\0' || loader[message->loader_size - 1] != '\0' ||
	    target[message->target_size - 1] != '\0' || note[message->note_size - 1] != '\0' ||
	    !restore_environment(message, entry)) {
		free(message);
		close(fd);
		return false;
	}
	// The trace takes the socket's place, high above what the loader's
	// and the runtime's constructors will open, and close-on-exec.
	if (dup3(fd, sock, O_CLOEXEC) < 0)
		refuse(target, strerror(errno));
	close(fd);
	start.tv_sec = static_cast<time_t>(message->start_sec);
	start.tv_nsec = static_cast<long>(message->start_nsec);
	char *first;
	if (asprintf(&first, "loader %s (" PROCESSOR_NAME ")", loader) < 0 || !write_line(sock, first) ||
	    (*note != '\0' && !write_line(sock, note)))
		refuse(target, strerror(errno));
	free(first);
	struct stat st;
	if (fstat(sock, &st) != 0)
		refuse(target, strerror(errno));
	trace_dev = st.st_dev;
	trace_ino = st.st_ino;
	trace_fd = sock;
	traced_pid = getpid();
	free(message);
	return true;
}

extern "C" unsigned int la_version(unsigned int version)
{
	// Binding a loader's imports at start (-z now) is audited from
	// version 2 on.
	if (version < 2)
		return 0;
	int sock = find_handover_socket();
	if (sock < 0)
		return 0;  // not started by zelk-trace: stay out of the way
	if (!take_handover(sock))
		refuse(NULL, "the trace could not be handed over to the loader");
	return LAV_CURRENT;
}

// The loader's bindings are audited from it to whatever defines them; what
// opens after the hand-over, or in another namespace, is left alone.
extern "C" unsigned int la_objopen(struct link_map *map, Lmid_t lmid, uintptr_t *)
{
	if (lmid != LM_ID_BASE || !tracing())
		return 0;
	if (main_program == NULL) {
		give_back_lent_string();
		main_program = map;
		return LA_FLG_BINDFROM;
	}
	size_t len = strlen(map->l_name);
	if (len >= 10 && strcmp(map->l_name + len - 10, "/libc.so.6") == 0)
		loader_libc = map;
	return LA_FLG_BINDTO;
}

struct reporter {
	const char *name;
	void *function;
	void *next;  // where the function it passes on to goes
};

// The loader's import of name, bound to what lies at value: a reporter
// instead, for the calls its search makes.  The dynamic linker asks here
// also for what anyone's dlsym finds (in every object, since all are marked
// as bound to): only what the loader itself binds is changed.
static uintptr_t bind_import(uintptr_t from, const char *name, uintptr_t value, unsigned int flags)
{
	if (from != reinterpret_cast<uintptr_t>(main_program))
		return value;
	if ((flags & LA_SYMB_DLSYM) != 0) {
		// What the loader's own lookup of its entry found.
		if (pending_lookup != NULL && strcmp(name, pending_lookup) == 0 && tracing())
			report_entry(value != 0);
		return value;
	}
	const struct reporter reporters[] = {
	    {"dlopen", reinterpret_cast<void *>(traced_dlopen), &next_dlopen},
	    {"dlerror", reinterpret_cast<void *>(traced_dlerror), &next_dlerror},
	    {"dlsym", reinterpret_cast<void *>(traced_dlsym), &next_dlsym},
	    {"secure_getenv", reinterpret_cast<void *>(traced_secure_getenv), &next_secure_getenv},
	    {"readlink", reinterpret_cast<void *>(traced_readlink), &next_readlink},
	    {"realpath", reinterpret_cast<void *>(traced_realpath), &next_realpath},
	    {"fwrite", reinterpret_cast<void *>(traced_fwrite), &next_fwrite},
	};
	for (const struct reporter &r : reporters) {
		if (strcmp(name, r.name) != 0)
			continue;
		memcpy(r.next, &value, sizeof value);
		return reinterpret_cast<uintptr_t>(r.function);
	}
	return value;
}

#if defined(__x86_64__)
extern "C" uintptr_t la_symbind64(Elf64_Sym *sym, unsigned int, uintptr_t *from, uintptr_t *,
				  unsigned int *flags, const char *name)
{
	return bind_import(*from, name, sym->st_value, *flags);
}
#else
extern "C" uintptr_t la_symbind32(Elf32_Sym *sym, unsigned int, uintptr_t *from, uintptr_t *,
				  unsigned int *flags, const char *name)
{
	return bind_import(*from, name, sym->st_value, *flags);
}
#endif
