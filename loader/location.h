// SPDX-License-Identifier: MIT
// The one candidate a loader's own location gives, formed here for the
// loader and for zelk-trace alike, so that the place the loader opens first
// and the place zelk-trace guards cannot differ.
//
// These string operations are written out rather than taken from libc:
// each libc function the loader calls costs a symbol binding, and often a
// page of libc code, at every start.  Measured, that was about 2 % of a
// whole start of the runtime.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include "zelk.h"

// The build names ZELK_BUILD_TREE_RUNTIME_DIR, relative to a tree's top.
#ifndef ZELK_BUILD_TREE_RUNTIME_DIR
#error "the build names ZELK_BUILD_TREE_RUNTIME_DIR"
#endif

#define BUILD_TREE_MARK "/loader"
#define BUILD_TREE_CANDIDATE ZELK_BUILD_TREE_RUNTIME_DIR "/" ZELK_RUNTIME_FILE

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

// dir joined with name, in memory of its own, or null.  An empty dir gives
// name alone, and a dir that ends in '/' gets no second one.  One copy for
// every candidate: inlined with a constant name, the compiler may write the
// name out as immediate stores, and the loader's file would no longer hold
// its places as text.
__attribute__((noinline)) static char *join_in_dir(const char *dir, const char *name)
{
	size_t dir_len = length_of(dir);
	char *path = static_cast<char *>(malloc(dir_len + length_of(name) + 2));
	if (path == NULL)
		return NULL;

	char *end = copy_string(path, dir);
	if (dir_len > 0 && dir[dir_len - 1] != '/')
		*end++ = '/';
	copy_string(end, name);
	return path;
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

// dir is a loader's directory whose last component is "loader": the library
// sits at the top of that tree.  A loader in "/loader" takes "/" as the top
// rather than an empty one, which would make the candidate relative to the
// current directory.
static char *build_tree_candidate(const char *dir, size_t dir_len)
{
	size_t top_len = dir_len - length_of(BUILD_TREE_MARK);
	char *top = copy_prefix(dir, top_len > 0 ? top_len : 1);
	if (top == NULL)
		return NULL;
	char *candidate = join_in_dir(top, BUILD_TREE_CANDIDATE);
	free(top);
	return candidate;
}

// The one candidate of a loader whose real absolute path is path, in memory
// of its own, or null: the build-tree candidate for a loader in a tree's
// "loader" directory, else install_relative joined to its directory.  path
// is cut to that directory.  A loader in the root directory keeps "/" as
// its directory.
static char *location_candidate_of(char *path, const char *install_relative)
{
	char *slash = last_slash(path);
	if (slash == NULL)
		return NULL;
	if (slash == path)
		slash++;
	*slash = '\0';
	size_t dir_len = static_cast<size_t>(slash - path);

	if (ends_with(path, dir_len, BUILD_TREE_MARK))
		return build_tree_candidate(path, dir_len);
	return join_in_dir(path, install_relative);
}
