// SPDX-License-Identifier: MIT
// The tracing library zelk-trace preloads into a loader.  It reports, one
// line each on the descriptor named by ZELK_TRACE_FD, the calls the
// loader's own code makes to find the runtime: reading its own link,
// reading ZELKDLLPATH, each dlopen with the dynamic linker's reason, and
// whether the library that opened has __zelk_main.  It stops at the
// hand-over: calls from anywhere else, or made later, pass straight on.
//
// It changes nothing the loader does.  Its constructor puts the caller's
// environment back as it was before zelk-trace added to it, and the reason
// for a failed open, which it reads from dlerror, it hands back to the
// loader's own dlerror call.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef void *(*dlopen_fn)(const char *, int);
typedef char *(*dlerror_fn)(void);
typedef char *(*getenv_fn)(const char *);
typedef ssize_t (*readlink_fn)(const char *, char *, size_t);
typedef char *(*realpath_fn)(const char *, char *);

static dlopen_fn next_dlopen;
static dlerror_fn next_dlerror;
static getenv_fn next_getenv, next_secure_getenv;
static readlink_fn next_readlink;
static realpath_fn next_realpath;

static int trace_fd = -1;  // -1: not tracing, or no longer
static unsigned long long start_ns;
static uintptr_t loader_start, loader_end;
static bool search_path_read;
static char *failed_open_reason;  // for the loader's own dlerror call

static void *next_symbol(const char *name)
{
	void *next = dlsym(RTLD_NEXT, name);
	if (next == NULL)
		abort();
	return next;
}

// Also called from each wrapper: libc or another preload may call one
// before this library's constructor ran.
static void look_up_next_functions(void)
{
	if (next_realpath != NULL)
		return;
	next_dlopen = reinterpret_cast<dlopen_fn>(next_symbol("dlopen"));
	next_dlerror = reinterpret_cast<dlerror_fn>(next_symbol("dlerror"));
	next_getenv = reinterpret_cast<getenv_fn>(next_symbol("getenv"));
	next_secure_getenv = reinterpret_cast<getenv_fn>(next_symbol("secure_getenv"));
	next_readlink = reinterpret_cast<readlink_fn>(next_symbol("readlink"));
	next_realpath = reinterpret_cast<realpath_fn>(next_symbol("realpath"));
}

static unsigned long long monotonic_ns(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
	       static_cast<unsigned long long>(now.tv_nsec);
}

static unsigned long long microseconds_since_start(void)
{
	return (monotonic_ns() - start_ns) / 1000;
}

// The main program is the first object the dynamic linker reports.
static int find_loader_image(struct dl_phdr_info *info, size_t, void *)
{
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
		if (segment->p_type != PT_LOAD)
			continue;
		uintptr_t start = info->dlpi_addr + segment->p_vaddr;
		uintptr_t end = start + segment->p_memsz;
		if (loader_start == 0 || start < loader_start)
			loader_start = start;
		if (end > loader_end)
			loader_end = end;
	}
	return 1;
}

// Whether a call from caller is one of the loader's own, before the
// hand-over.
static bool traced(const void *caller)
{
	uintptr_t at = reinterpret_cast<uintptr_t>(caller);
	return trace_fd >= 0 && at >= loader_start && at < loader_end;
}

__attribute__((format(printf, 1, 2))) static void report(const char *format, ...)
{
	int saved = errno;
	va_list args;
	va_start(args, format);
	char *line = NULL;
	if (vasprintf(&line, format, args) >= 0)
		dprintf(trace_fd, "zelk-trace: %s\n", line);
	va_end(args);
	free(line);
	errno = saved;
}

// The last lines, then nothing more: what follows is the runtime's, or the
// loader's exit.
static void finish(const char *outcome)
{
	if (!search_path_read)
		report("ZELKDLLPATH not read");
	report("%s, %llu us after the start", outcome, microseconds_since_start());
	close(trace_fd);
	trace_fd = -1;
}

// The value of name=... in the environment, read without getenv, which is
// this library's own.
static const char *environment_value(const char *name)
{
	size_t len = strlen(name);
	for (char **entry = environ; *entry != NULL; entry++)
		if (strncmp(*entry, name, len) == 0 && (*entry)[len] == '=')
			return *entry + len + 1;
	return NULL;
}

// zelk-trace added LD_PRELOAD (or put this library first in it) and its own
// variables; the loader and the runtime must see the caller's environment.
static void restore_environment(void)
{
	const char *preload = environment_value("ZELK_TRACE_LD_PRELOAD");
	if (preload != NULL)
		setenv("LD_PRELOAD", preload, 1);
	else
		unsetenv("LD_PRELOAD");
	unsetenv("ZELK_TRACE_LD_PRELOAD");
	unsetenv("ZELK_TRACE_FD");
	unsetenv("ZELK_TRACE_START");
}

__attribute__((constructor)) static void start_tracing(void)
{
	look_up_next_functions();
	const char *fd = environment_value("ZELK_TRACE_FD");
	const char *start = environment_value("ZELK_TRACE_START");
	if (fd == NULL || start == NULL)
		return;
	int descriptor = atoi(fd);
	start_ns = strtoull(start, NULL, 10);
	restore_environment();
	// The runtime, and whatever it starts, must not inherit it.
	if (fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0)
		return;
	dl_iterate_phdr(find_loader_image, NULL);
	trace_fd = descriptor;
}

static void *traced_dlopen(const char *path, int mode)
{
	void *lib = next_dlopen(path, mode);
	free(failed_open_reason);
	failed_open_reason = NULL;
	if (lib == NULL) {
		const char *why = next_dlerror();
		failed_open_reason = strdup(why != NULL ? why : "");
		report("tried %s: %s", path, why != NULL ? why : "(no reason given)");
		return NULL;
	}
	report("tried %s: opened", path);
	if (dlsym(lib, "__zelk_main") != NULL) {
		report("%s has __zelk_main", path);
		finish("handed the process over to __zelk_main");
	} else {
		report("%s has no __zelk_main", path);
		finish("the loader says so and exits with status 1");
	}
	return lib;
}

// Calls from elsewhere must jump straight on, as a tail call, so that the
// dynamic linker still sees their own caller (which decides what $ORIGIN
// and a library's search path mean).  clang is told so; GCC makes a tail
// call of it at -O2, and the suite checks that it did.
#if defined(__clang__)
#define TAIL_CALL [[clang::musttail]]
#else
#define TAIL_CALL
#endif

extern "C" void *dlopen(const char *path, int mode)
{
	look_up_next_functions();
	if (!traced(__builtin_return_address(0)))
		TAIL_CALL return next_dlopen(path, mode);
	return traced_dlopen(path, mode);
}

// The loader asks only once every candidate has failed, for the reason of
// the last; that reason was read already, so it is handed back here.
extern "C" char *dlerror(void)
{
	look_up_next_functions();
	if (!traced(__builtin_return_address(0)))
		return next_dlerror();
	char *why = failed_open_reason != NULL ? failed_open_reason : next_dlerror();
	failed_open_reason = NULL;
	finish(why != NULL ? "nothing opened: the loader reports the last reason and exits with status 1"
			   : "nothing tried: the loader says so and exits with status 1");
	return why;
}

static void report_search_path(const char *name, const char *value)
{
	if (strcmp(name, "ZELKDLLPATH") != 0)
		return;
	search_path_read = true;
	if (value != NULL)
		report("ZELKDLLPATH read: %s", value);
	else
		report("ZELKDLLPATH read: not set");
}

extern "C" char *getenv(const char *name)
{
	look_up_next_functions();
	char *value = next_getenv(name);
	if (traced(__builtin_return_address(0)))
		report_search_path(name, value);
	return value;
}

extern "C" char *secure_getenv(const char *name)
{
	look_up_next_functions();
	char *value = next_secure_getenv(name);
	if (traced(__builtin_return_address(0)))
		report_search_path(name, value);
	return value;
}

// Fortified headers define readlink and realpath as inline wrappers, so the
// two that this library exports go by other names in the source.
extern "C" ssize_t traced_readlink(const char *path, char *buf, size_t size) __asm__("readlink");
extern "C" char *traced_realpath(const char *path, char *resolved) __asm__("realpath");

ssize_t traced_readlink(const char *path, char *buf, size_t size)
{
	look_up_next_functions();
	ssize_t got = next_readlink(path, buf, size);
	if (!traced(__builtin_return_address(0)))
		return got;
	if (got >= 0)
		report("own path: %s names %.*s", path, static_cast<int>(got), buf);
	else
		report("own path: %s cannot be read: %s", path, strerror(errno));
	return got;
}

char *traced_realpath(const char *path, char *resolved)
{
	look_up_next_functions();
	char *real = next_realpath(path, resolved);
	if (!traced(__builtin_return_address(0)))
		return real;
	if (real != NULL)
		report("own path: realpath resolves %s to %s", path, real);
	else
		report("own path: realpath cannot resolve %s: %s", path, strerror(errno));
	return real;
}
