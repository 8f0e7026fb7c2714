// SPDX-License-Identifier: MIT
// The loader's dlopen and dlsym calls are passed on as tail calls, so the
// C library still sees the loader as their caller (which decides what
// $ORIGIN means).  Nothing here runs code of the loader's namespace that
// the loader would not run itself, or leaves its errno other than it was.

#include "reporters.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "loader_errno.h"
#include "zelk.h"
#include "trace_output.h"


#if defined(__clang__)
#define TAIL_CALL [[clang::musttail]]
#else
// GCC makes these calls jumps with sibling-call optimisation, which the
// build turns on for this library whatever the flags say.
#define TAIL_CALL
#endif

typedef void *(*dlopen_fn)(const char *, int);
typedef char *(*dlerror_fn)(void);
typedef void *(*dlsym_fn)(void *, const char *);
typedef char *(*getenv_fn)(const char *);
typedef ssize_t (*readlink_fn)(const char *, char *, size_t);
typedef char *(*realpath_fn)(const char *, char *);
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

static bool search_path_read;
static char *pending_open;  // the candidate asked for last; its outcome shows at the next call
// The error text taken for the trace, kept for the loader's own dlerror
// call, with the errno that taking it left.
static char *failed_open_reason;
static int failed_open_errno;
// The name the loader looks up in the library that opened, until the
// outcome shows.
static const char *pending_lookup;

// The last lines, then nothing more: what follows is the runtime's, or the
// loader's exit.
static void finish(const char *outcome)
{
	if (!search_path_read)
		report(ZELK_SEARCH_PATH_VARIABLE " not read");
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

enum lookup_outcome { ENTRY_FOUND, ENTRY_MISSING };

static void report_entry(enum lookup_outcome outcome)
{
	const char *path = pending_open != NULL ? pending_open : "the library";
	if (outcome == ENTRY_FOUND) {
		report("%s has %s", path, pending_lookup);
		finish("handed the process over to " ZELK_ENTRY_NAME);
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

void lookup_found(const char *name, uintptr_t value)
{
	if (pending_lookup != NULL && strcmp(name, pending_lookup) == 0 && tracing())
		report_entry(value != 0 ? ENTRY_FOUND : ENTRY_MISSING);
}

// The loader's first write after its lookup, when that found nothing.
static size_t traced_fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
	if (tracing() && pending_lookup != NULL)
		report_entry(ENTRY_MISSING);
	TAIL_CALL return next_fwrite(data, size, count, stream);
}

static char *traced_secure_getenv(const char *name)
{
	char *value = next_secure_getenv(name);
	if (!tracing() || strcmp(name, ZELK_SEARCH_PATH_VARIABLE) != 0)
		return value;
	settle_open();
	search_path_read = true;
	if (value != NULL)
		report(ZELK_SEARCH_PATH_VARIABLE " read: %s", value);
	else
		report(ZELK_SEARCH_PATH_VARIABLE " read: not set");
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

struct reporter {
	const char *name;
	void *function;
	void *next;  // where the function it passes on to goes
};

uintptr_t reporter_for(const char *name, uintptr_t next)
{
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
		memcpy(r.next, &next, sizeof next);
		return reinterpret_cast<uintptr_t>(r.function);
	}
	return next;
}
