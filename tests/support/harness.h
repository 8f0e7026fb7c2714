// SPDX-License-Identifier: MIT
// Helpers for starting the real loaders in fresh temporary layouts.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The built loader of one processor and the fixtures built for it, each
// registered by name in tests/CMakeLists.txt.
struct Build {
	const char *name;  // "zelk" or "zelk64"
	int bits;
	const char *loader;
	const char *loader_objects;
#include "build_members.inc"
};

const Build &build_for(int bits);
const Build &other_processor(const Build &build);
std::string processor_dir(const Build &build);  // "i386-unix", "x86_64-unix"
std::string install_relative_path(const Build &build);
// What this processor's dynamic linker puts for a token such as "LIB" or
// "PLATFORM" in a path ("lib/x86_64-linux-gnu", "i686", ...), as it says
// itself when asked to show its search path.
std::string dynamic_string_token(const Build &build, const std::string &token);

struct Launch {
	std::string program;
	std::vector<std::string> argv;
	std::vector<std::string> env;
	std::string cwd = "/";
	bool hide_proc = false;  // start the program where /proc is empty
	std::string new_root;    // start the program chrooted here, with /proc
	// Directories bound onto others (from, onto) before the start.
	std::vector<std::pair<std::string, std::string>> bind_mounts;
	bool as_nobody = false;  // drop root to uid and gid 65534 first
	bool nosuid_binds = false;   // the bind mounts above are remounted nosuid
	bool no_new_privs = false;   // prctl(PR_SET_NO_NEW_PRIVS) just before the exec
	unsigned long open_files = 0;  // RLIMIT_NOFILE for the program; 0: as it is
	unsigned time_limit = 0;       // seconds until SIGALRM ends a program that hangs; 0: none
};

struct Outcome {
	int status = -1;  // exit status, or 128 + signal
	std::string out;
	std::string err;
	bool skipped = false;  // mounts asked for, but not possible here
	std::string skip_reason;
};

Outcome run(const Launch &launch);

// Runs the loader under valgrind's memcheck, with every leak kind but
// "still reachable" counted as an error (exit status 99).
Launch under_memcheck(Launch launch);

// A new directory under $TMPDIR (or /tmp).
std::string make_temp_dir();
// A new directory, mode 0755, whose path LD_PRELOAD can carry (no blank, no
// colon) and which, when we are root, uid 65534 can reach: under $TMPDIR
// where that will do, else under /tmp, /var/tmp or /dev/shm.
std::string make_public_temp_dir();
void remove_tree(const std::string &path);
void make_dirs(const std::string &path);
// Makes a directory levels deep below dir, each component long, one step at
// a time: its path is longer than PATH_MAX for 20 levels or more.
std::string make_deep_dir(const std::string &dir, int levels);
// Copies from into deep (made so) as name, relative to deep, since deep's
// path is too long to open whole.
void copy_into_deep_dir(const std::string &from, const std::string &deep, const std::string &name);
// Copies a file, creating the directories it goes into.
void copy_file(const std::string &from, const std::string &to);
void make_symlink(const std::string &target, const std::string &link);
std::string read_file(const std::string &path);
std::vector<std::string> read_lines(const std::string &path);
std::string command_output(const std::string &command);

// Copies the dynamic linker and libc that program uses into new_root, so
// that it can run chrooted there; returns the directory that holds libc
// inside new_root, for LD_LIBRARY_PATH.
std::string install_runtime_of(const std::string &program, const std::string &new_root);

// The records written by the report_entry fixture, in order.
using Report = std::vector<std::pair<std::string, std::string>>;
Report parse_report(const std::string &out);
std::vector<std::string> report_values(const Report &report, const std::string &key);
std::string report_value(const Report &report, const std::string &key);

// What the dynamic linker says when it fails to open path (mode "now" or
// "lazy"), or "opened", as the dlerror_of program (a build's dlerror_of, or
// a copy of it) sees it.
std::string dlerror_text(const std::string &dlerror_of, const std::string &mode,
			 const std::string &path, const std::string &cwd = "/",
			 bool as_nobody = false);
