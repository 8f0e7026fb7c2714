// SPDX-License-Identifier: MIT
#include "path_search.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "caller_environment.h"
#include "fail.h"

static bool is_executable_file(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// PATH, or its default where it is not set, in memory of its own.
static char *search_path(void)
{
	const char *path = caller_value("PATH");
	if (path != NULL)
		return join(path, "", "");
	char fallback[256];
	size_t len = confstr(_CS_PATH, fallback, sizeof fallback);
	return join(len > 0 && len <= sizeof fallback ? fallback : "/bin:/usr/bin", "", "");
}

// A path if name holds a '/', else the first executable regular file of
// that name along PATH (its default where PATH is not set), an empty
// element meaning the current directory.
char *find_on_path(const char *name)
{
	if (strchr(name, '/') != NULL)
		return join(name, "", "");
	char *dirs = search_path();
	char *rest = dirs;
	for (char *dir; (dir = strsep(&rest, ":")) != NULL;) {
		char *candidate = join(dir, *dir != '\0' ? "/" : "", name);
		if (is_executable_file(candidate)) {
			free(dirs);
			return candidate;
		}
		free(candidate);
	}
	free(dirs);
	fail(name, "not found on PATH");
}

// From the kernel's link, or where there is no /proc, from how zelk-trace
// was started.
char *own_directory(const char *argv0)
{
	char *self = realpath("/proc/self/exe", NULL);
	if (self == NULL) {
		char *found = find_on_path(argv0);
		self = realpath(found, NULL);
		free(found);
	}
	if (self == NULL)
		fail("cannot find its own directory", strerror(errno));
	*strrchr(self, '/') = '\0';
	return self;
}
