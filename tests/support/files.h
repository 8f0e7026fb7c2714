// SPDX-License-Identifier: MIT
// Files and directories of the tests' layouts, shared with the benchmark.
// Each throws std::runtime_error where it cannot do its job.
#pragma once

#include <string>
#include <vector>

#include "lines_of.h"
#include "parent_of.h"

// A new directory under $TMPDIR (or /tmp).
std::string make_temp_dir();
// A new directory, mode 0755, whose path LD_PRELOAD can carry (no blank, no
// colon) and which, when we are root, uid 65534 can reach: under $TMPDIR
// where that will do, else under /tmp, /var/tmp or /dev/shm.
std::string make_public_temp_dir();
// Removes path and all it holds, however deep.
void remove_tree(const std::string &path);
void make_dirs(const std::string &path);
// Makes a directory levels deep below dir, each component long, one step at
// a time: its path is longer than PATH_MAX for 20 levels or more.
std::string make_deep_dir(const std::string &dir, int levels);
// Copies a file, creating the directories it goes into.
void copy_file(const std::string &from, const std::string &to);
void make_symlink(const std::string &target, const std::string &link);
// The whole of a file; throws where it cannot be read, a missing file too.
std::string read_file(const std::string &path);
// The lines of a file, as lines_of() gives them.
std::vector<std::string> read_lines(const std::string &path);
