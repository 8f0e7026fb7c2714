// SPDX-License-Identifier: MIT
#include "loader_places.h"

#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "zelk.h"

// Builds paths from the loader's directory after symbolic links are resolved. A path that does not
// resolve gives null; other results are the caller's to free.
#define BUILD_TREE_MARK "/loader"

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
	char *dir = real_directory(loader);
	if (dir == NULL)
		return NULL;
	size_t len = strlen(dir);
	size_t mark_len = sizeof BUILD_TREE_MARK - 1;
	char *candidate = NULL;
	// The mark includes its slash: "/src/loader" is cut to "/src", while "/src/myloader" counts as
	// installed.
	if (len >= mark_len && strcmp(dir + len - mark_len, BUILD_TREE_MARK) == 0) {
		dir[len - mark_len] = '\0';
		candidate = join(dir, "/" ZELK_BUILD_TREE_RUNTIME_DIR "/", ZELK_RUNTIME_FILE);
	} else {
		char *relative = join("/../", p->runtime_install_dir, "/" ZELK_RUNTIME_FILE);
		candidate = join(dir, relative, "");
		free(relative);
	}
	free(dir);
	return candidate;
}
