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
#define BUILD_TREE_MARK "/loader"
#define BUILD_TREE_CANDIDATE ZELK_BUILD_TREE_RUNTIME_DIR "/" ZELK_RUNTIME_FILE
#define PLAIN_CANDIDATE ZELK_RUNTIME_FILE
#define SEARCH_PATH_SEPARATOR ":"

// Shown after "could not load ruvex.so: " when no open was attempted, so the
// dynamic linker has no error text of its own.
#define NOTHING_TRIED "no candidate path could be formed"

static const char ENTRY_MISSING[] =
    "zelk: " ZELK_ENTRY_NAME " function not found in " ZELK_RUNTIME_FILE "\n";

// The search's few string operations are written out here rather than taken
// from libc: each libc function the loader calls costs a symbol binding, and
// often a page of libc code, at every start.  Measured, that was about 2 % of
// a whole start of the runtime.

static size_t length_of(const char *s)
{
	size_t n = 0;
	while (s[n] != '\0')
		n++;
	return n;
}

// Copies the string from, NUL included, to to; returns where the NUL went.
static char *copy_string(char *to, const char *from)
{
	while ((*to = *from++) != '\0')
		to++;
	return to;
}

// A new string of the first len bytes of s.
static char *copy_prefix(const char *s, size_t len)
{
	char *copy = static_cast<char *>(malloc(len + 1));
	if (copy == NULL)
		return NULL;
	for (size_t i = 0; i < len; i++)
		copy[i] = s[i];
	copy[len] = '\0';
	return copy;
}

static char *last_slash(char *s)
{
	char *slash = NULL;
	for (; *s != '\0'; s++)
		if (*s == '/')
			slash = s;
	return slash;
}

static bool ends_with(const char *s, size_t len, const char *tail)
{
	size_t tail_len = length_of(tail);
	if (len < tail_len)
		return false;
	s += len - tail_len;
	for (size_t i = 0; i < tail_len; i++)
		if (s[i] != tail[i])
			return false;
	return true;
}

extern "C" {
// Left for code outside the loader to find by name; the loader never uses it.
void *zelk_main_preload_info;
}

// Open the library at dir joined with name.  An empty dir gives name alone,
// and a dir that ends in '/' gets no second one.
static void *load_in_dir(const char *dir, const char *name)
{
	size_t dir_len = length_of(dir);
	char *path = static_cast<char *>(malloc(dir_len + length_of(name) + 2));
	if (path == NULL)
		return NULL;

	char *end = copy_string(path, dir);
	if (dir_len > 0 && dir[dir_len - 1] != '/')
		*end++ = '/';
	copy_string(end, name);

	void *lib = dlopen(path, RTLD_NOW);
	free(path);
	return lib;
}

// dir is a loader's directory whose last component is "loader": the library
// sits at the top of that tree.  A loader in "/loader" takes "/" as the top
// rather than an empty one, which would make the candidate relative to the
// current directory.
static void *load_from_build_tree(const char *dir, size_t dir_len)
{
	size_t top_len = dir_len - length_of(BUILD_TREE_MARK);
	char *top = copy_prefix(dir, top_len > 0 ? top_len : 1);
	if (top == NULL)
		return NULL;

	void *lib = load_in_dir(top, BUILD_TREE_CANDIDATE);
	free(top);
	return lib;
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
	char *dir = resolve_own_path();
	if (dir == NULL)
		return NULL;

	char *slash = last_slash(dir);
	if (slash == NULL) {
		free(dir);
		return NULL;
	}
	// An executable in the root directory keeps "/" as its directory.
	if (slash == dir)
		slash++;
	*slash = '\0';
	size_t dir_len = static_cast<size_t>(slash - dir);

	void *lib;
	if (ends_with(dir, dir_len, BUILD_TREE_MARK))
		lib = load_from_build_tree(dir, dir_len);
	else
		lib = load_in_dir(dir, INSTALL_RELATIVE_PATH);
	free(dir);
	return lib;
}

// Walk the directories of ZELKDLLPATH in order; runs of separators count as
// one and elements are used byte for byte.  A loader started with privileges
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
