// SPDX-License-Identifier: MIT
// Helpers for starting the real loaders in fresh temporary layouts: the
// builds under test, and the harness's other parts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "launch.h"
#include "report.h"

// The built loader of one processor and the fixtures built for it, each
// registered by name in tests/CMakeLists.txt; the processor's fields are
// the build's processor table's.
struct Build {
	const char *name;  // "zelk" or "zelk64"
	int bits;
	const char *processor;       // "i386", "x86_64": the tracing library's directory
	const char *processor_name;  // "i386", "x86-64": as messages name it
	const char *processor_dir;   // "i386-unix", "x86_64-unix"
	const char *runtime_install_dir;  // where the loader looks, relative to the prefix
	const char *loader;
	const char *loader_objects;
#include "build_members.inc"
};

const Build &build_for(int bits);
// Every build under test, one per processor of the table, in its order;
// and their bits, as the parameters of a suite run for each.
struct BuildRange {
	const Build *begin() const;
	const Build *end() const;
};
BuildRange all_builds();
std::vector<int> all_bits();
const Build &other_processor(const Build &build);
std::string processor_dir(const Build &build);  // build.processor_dir
std::string install_relative_path(const Build &build);
// What this processor's dynamic linker puts for a token such as "LIB" or
// "PLATFORM" in a path ("lib/x86_64-linux-gnu", "i686", ...), as it says
// itself when asked to show its search path.
std::string dynamic_string_token(const Build &build, const std::string &token);
// Copies file32 and file64 to dir/LIB/name, LIB as the dynamic linker of
// their processor expands "$LIB" (Debian's multiarch, biarch or another
// layout alike); returns dir/$LIB/name, by which a process of either
// processor opens its own.
std::string through_lib_token(const std::string &dir, const std::string &name, const std::string &file32,
			      const std::string &file64);

// Copies the dynamic linker and libc that program uses into new_root, so
// that it can run chrooted there; returns the directory that holds libc
// inside new_root, for LD_LIBRARY_PATH.
std::string install_runtime_of(const std::string &program, const std::string &new_root);

// What the dynamic linker says when it fails to open path (mode "now" or
// "lazy"), or "opened", as the dlerror_of program (a build's dlerror_of, or
// a copy of it) sees it.
std::string dlerror_text(const std::string &dlerror_of, const std::string &mode,
			 const std::string &path, const std::string &cwd = "/",
			 bool as_nobody = false);

// Gives file the capabilities, in setcap's words ("cap_net_raw=ep"), with
// setcap (which the caller has checked is installed).
Outcome set_file_capabilities(const std::string &file, const std::string &capabilities);
