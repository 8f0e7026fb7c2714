// SPDX-License-Identifier: MIT
// zelk, zelk64: find the runtime library ruvex.so for this processor, open it
// with immediate binding and hand the whole process to its entry __zelk_main.
//
// The loader interprets no option and prints nothing on success.  On failure
// it writes one line on standard error and exits with status 1.

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The runtime's file name, the search-path variable, the entry's name and
// type are the header's that runtimes build against, so the two agree.
#include "zelk.h"

// The location's candidate, formed as zelk-trace forms it.
#include "location.h"

#if !defined(__x86_64__) && !defined(__i386__)
#error "zelk is built for i386 or x86-64 only"
#endif

// The places come from the build, one column per processor:
// ZELK_RUNTIME_INSTALL_DIR, relative to the prefix, and
// ZELK_BUILD_TREE_RUNTIME_DIR, relative to a build tree's top.
#if !defined(ZELK_RUNTIME_INSTALL_DIR) || !defined(ZELK_BUILD_TREE_RUNTIME_DIR)
#error "the build names ZELK_RUNTIME_INSTALL_DIR and ZELK_BUILD_TREE_RUNTIME_DIR"
#endif

#define INSTALL_RELATIVE_PATH "../" ZELK_RUNTIME_INSTALL_DIR "/" ZELK_RUNTIME_FILE
#define PROCESSOR_CANDIDATE ZELK_PROCESSOR_DIR "/" ZELK_RUNTIME_FILE

// An installed loader and a search-path directory must name the same
// processor directory: a build that gave this loader the other column fails.
static constexpr bool ends_in_dir(const char *path, size_t path_len, const char *dir,
				  size_t dir_len)
{
	if (path_len <= dir_len || path[path_len - dir_len - 1] != '/')
		return false;
	for (size_t i = 0; i < dir_len; i++)
		if (path[path_len - dir_len + i] != dir[i])
			return false;
	return true;
}
static_assert(ends_in_dir(ZELK_RUNTIME_INSTALL_DIR, sizeof ZELK_RUNTIME_INSTALL_DIR - 1,
			  ZELK_PROCESSOR_DIR, sizeof ZELK_PROCESSOR_DIR - 1),
	      "ZELK_RUNTIME_INSTALL_DIR must end in this processor's ZELK_PROCESSOR_DIR");

#define SELF_LINK "/proc/self/exe"
// The kernel's mark on the link of an executable that was removed or
// replaced since it started.
#define DELETED_MARK " (deleted)"
#define PLAIN_CANDIDATE ZELK_RUNTIME_FILE
#define SEARCH_PATH_SEPARATOR ":"

// Shown after "could not load ruvex.so: " when no open was attempted, so the
// dynamic linker has no error text of its own.
#define NOTHING_TRIED "no candidate path could be formed"

static const char ENTRY_MISSING[] =
    "zelk: " ZELK_ENTRY_NAME " function not found in " ZELK_RUNTIME_FILE "\n";

extern "C" {
// Left for code outside the loader to find by name; the loader never uses it.
void *zelk_main_preload_info;
}

// Open the library at path, a candidate made for it, and free path.
static void *load_candidate(char *path)
{
	if (path == NULL)
		return NULL;
	void *lib = dlopen(path, RTLD_NOW);
	free(path);
	return lib;
}

// Open the library at dir joined with name, as join_in_dir joins them.
static void *load_in_dir(const char *dir, const char *name)
{
	return load_candidate(join_in_dir(dir, name));
}

// The executable's own path with every link resolved.  The kernel's link is
// made of the file's own directory entries, so it holds no symbolic link,
// "." or ".." and is taken as it stands; realpath resolves it only when it
// cannot be: not absolute, perhaps cut short, or naming a file since gone.
static char *resolve_own_path(void)
{
	char *path = static_cast<char *>(malloc(PATH_MAX));
	if (path == NULL)
		return NULL;
	ssize_t got = readlink(SELF_LINK, path, PATH_MAX);
	if (got <= 0) {
		free(path);
		return NULL;
	}
	size_t len = static_cast<size_t>(got);
	if (path[0] == '/' && len < PATH_MAX && !ends_with(path, len, DELETED_MARK)) {
		path[len] = '\0';
		return path;
	}
	free(path);
	return realpath(SELF_LINK, NULL);
}

// The one candidate given by the real location of the executable: argv[0]
// may name a link or lie, so only the kernel's link is trusted.
static void *load_from_location(void)
{
	char *path = resolve_own_path();
	if (path == NULL)
		return NULL;
	void *lib = load_candidate(location_candidate_of(path, INSTALL_RELATIVE_PATH));
	free(path);
	return lib;
}

// Walk the directories of ZELKDLLPATH in order; runs of separators count as
// one and elements are used byte for byte.  The copy and the split are
// libc's strdup and strtok_r, whose very semantics the walk promises, at the
// cost of two symbol bindings.  A loader started with privileges
// (setuid, setgid or file capabilities) ignores the variable, as the dynamic
// linker ignores LD_LIBRARY_PATH: it names code of the caller's choosing.
static void *load_from_search_path(void)
{
	const char *value = secure_getenv(ZELK_SEARCH_PATH_VARIABLE);
	if (value == NULL)
		return NULL;

	// The environment itself must stay as the runtime will see it.
	char *copy = strdup(value);
	if (copy == NULL)
		return NULL;

	void *lib = NULL;
	char *rest = NULL;
	for (char *dir = strtok_r(copy, SEARCH_PATH_SEPARATOR, &rest);
	     dir != NULL && lib == NULL;
	     dir = strtok_r(NULL, SEARCH_PATH_SEPARATOR, &rest)) {
		lib = load_in_dir(dir, PROCESSOR_CANDIDATE);
		if (lib == NULL)
			lib = load_in_dir(dir, PLAIN_CANDIDATE);
	}
	free(copy);
	return lib;
}

// The dynamic linker's error text is left alone on failure: it describes the
// last candidate tried, which is what the user needs to see.
static void *find_runtime_library(void)
{
	void *lib = load_from_location();
	if (lib != NULL)
		return lib;
	return load_from_search_path();
}

[[noreturn]] static void fail_to_load(void)
{
	const char *why = dlerror();
	if (why == NULL)
		why = NOTHING_TRIED;
	// Should standard error be gone, the exit status still tells.
	(void)fprintf(stderr, "zelk: could not load " ZELK_RUNTIME_FILE ": %s\n", why);
	// Only this way out lets go of the thread, after the line and before
	// the exit handlers: a tool preloaded into the loader tells a failed
	// search from a missing entry by it, without reading standard error.
	pthread_detach(pthread_self());
	exit(1);
}

int main(int argc, char **argv)
{
	void *lib = find_runtime_library();
	if (lib == NULL)
		fail_to_load();

	zelk_main_function *entry =
	    reinterpret_cast<zelk_main_function *>(dlsym(lib, ZELK_ENTRY_NAME));
	// The library's constructors may have changed the environment, so it
	// is read only now.
	if (entry != NULL)
		entry(argc, argv, environ);

	// Missing entry, or an entry that came back: both end the same way.
	(void)fwrite(ENTRY_MISSING, 1, sizeof ENTRY_MISSING - 1, stderr);
	exit(1);
}
