// SPDX-License-Identifier: MIT
#include "loader_places.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "location.h"

// The loader's real directory, in memory of its own, or null.
static char *real_directory(const char *loader)
{
	char *real = realpath(loader, NULL);
	// The resolved path is absolute, so a slash is found; for "/zelk" the directory becomes empty,
	// and joining "/" and a name still works.
	if (real != NULL)
		*strrchr(real, '/') = '\0';
	return real;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a path and a name
char *beside_loader(const char *loader, const char *name)
{
	char *dir = real_directory(loader);
	if (dir == NULL)
		return NULL;
	char *path = join(dir, "/", name);
	free(dir);
	return path;
}

char *location_candidate(const char *loader, const struct processor *p)
{
	char *path = realpath(loader, NULL);
	if (path == NULL)
		return NULL;
	char *relative = join("../", p->runtime_install_dir, "/" ZELK_RUNTIME_FILE);
	char *candidate = location_candidate_of(path, relative);
	// realpath's path is absolute, so only an allocation can fail.
	if (candidate == NULL)
		fail(NULL, strerror(ENOMEM));
	free(relative);
	free(path);
	return candidate;
}
