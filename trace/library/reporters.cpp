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
#include "loader_libc.h"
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
static bool candidate_tried;
static char *pending_open;  // the candidate asked for last; its outcome shows at the next call
// The search path's line waits for the outcome of the open before it, and
// so does the value it names (null: not set).
static bool search_path_held;
static char *held_search_path;
// The name the loader looks up in the library that opened, until the
// outcome shows.
static const char *pending_lookup;

static void report_search_path(const char *value)
{
	if (value != NULL)
		report(ZELK_SEARCH_PATH_VARIABLE " read: %s", value);
	else
		report(ZELK_SEARCH_PATH_VARIABLE " read: not set");
}

// The open asked for last failed, for the reason why: the loader goes on
// with another call only after a failure (after an open it looks up the
// entry).  The search path's line follows, if it waited.
static void report_failed_open(const char *why)
{
	if (pending_open != NULL)
		report("tried %s: %s", pending_open, why);
	free(pending_open);
	pending_open = NULL;
	if (search_path_held)
		report_search_path(held_search_path);
	search_path_held = false;
	free(held_search_path);
	held_search_path = NULL;
}

static bool not_a_loader;

void trace_program_that_is_not_a_loader(void)
{
	not_a_loader = true;
}

// The last lines, then nothing more: what follows is the runtime's, or the
// loader's exit.  Of a program that is not a zelk loader, nothing is
// known to follow.
static void finish(const char *outcome)
{
	if (not_a_loader)
		outcome = "not a zelk loader: the trace ends here";
	free(pending_open);
	pending_open = NULL;
	free(held_search_path);
	held_search_path = NULL;
	search_path_held = false;
	// Another program may read it otherwise than by a call the trace sees.
	if (!search_path_read && !not_a_loader)
		report(ZELK_SEARCH_PATH_VARIABLE " not read");
	report("%s, %lld us after the start", outcome, microseconds_since_start());
	stop_tracing();
	pending_lookup = NULL;
}

// The dynamic linker's error text, taken through the C library's own
// dlerror: the loader's import may be bound to a caller's wrapper, which
// only the loader's own calls reach.
static char *libc_dlerror(void)
{
	static dlerror_fn own;
	if (own == NULL)
		own = reinterpret_cast<dlerror_fn>(loader_libc_symbol("dlerror"));
	return own != NULL ? own() : next_dlerror();
}

// The loader opens another candidate: the open before it has returned.
// Its error text is taken here, where the loader never reads it, since
// this open replaces it; the errno that taking it sets is not the
// loader's.
static void settle_open(void)
{
	if (pending_open == NULL)
		return;
	int saved = loader_errno();
	const char *why = libc_dlerror();
	set_loader_errno(saved);
	report_failed_open(why != NULL ? why : "opened");
}

static void *traced_dlopen(const char *path, int mode)
{
	if (tracing()) {
		settle_open();
		// Named before the open: what the candidate's constructors do
		// may end the process or the trace.
		report("opening %s", path);
		pending_open = strdup(path);
		candidate_tried = true;
	}
	TAIL_CALL return next_dlopen(path, mode);
}

// The loader's own dlerror call, made as without the trace: what it gives
// is the last open's reason, which the loader writes.
static char *traced_dlerror(void)
{
	char *why = next_dlerror();
	if (!tracing())
		return why;
	// Another program may ask with no open failed.
	if (not_a_loader && why == NULL) {
		finish("");
		return why;
	}
	report_failed_open(why != NULL ? why : "dlerror gives no reason");
	if (why != NULL)
		finish("nothing opened: the loader reports the last reason and exits with status 1");
	else if (candidate_tried)
		finish("nothing opened, and no reason given: the loader says so and exits with status 1");
	else
		finish("nothing tried: the loader says so and exits with status 1");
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

// Whether the loader's lookup is its own call of the C library's dlsym,
// whose outcome the dynamic linker tells this library as a binding.  A
// caller's dlsym wrapper makes the lookup its own, which is not told.
static bool lookup_is_seen(void)
{
	void *own = loader_libc_symbol("dlsym");
	return own == NULL || own == reinterpret_cast<void *>(next_dlsym);
}

// The loader asks the library that opened for its entry.  The lookup is
// its own, made once: what it finds (after any resolver the entry has) is
// told to this library as a binding, and a lookup that finds nothing ends
// in the loader's message.  Where the lookup cannot be seen, the trace
// ends here, saying so, before the entry can run.
static void *traced_dlsym(void *lib, const char *name)
{
	// Where another program looks, and whether its last open succeeded,
	// only a zelk loader's code tells: its trace ends at its first lookup.
	if (tracing() && not_a_loader) {
		finish("");
	} else if (tracing()) {
		const char *path = pending_open != NULL ? pending_open : "the library";
		report("tried %s: opened", path);
		pending_lookup = name;
		if (!lookup_is_seen()) {
			report("%s: its %s is looked up through a dlsym of the caller's, which the trace does not see",
			       path, name);
			finish("the loader goes on untraced");
		}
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
	search_path_read = true;
	if (pending_open == NULL) {
		report_search_path(value);
		return value;
	}
	// The open before it failed; its reason shows at the loader's next
	// call, and this line after it.
	search_path_held = true;
	held_search_path = value != NULL ? strdup(value) : NULL;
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
