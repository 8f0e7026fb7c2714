// SPDX-License-Identifier: MIT
// Starting a program with exactly the arguments, environment, directory,
// mounts and limits a test asks for.
#pragma once

#include <string>
#include <utility>
#include <vector>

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
	bool noexec_binds = false;   // the bind mounts above are remounted noexec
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

// Copies from into deep (made so) as name, relative to deep, since deep's
// path is too long to open whole.
void copy_into_deep_dir(const std::string &from, const std::string &deep, const std::string &name);
// What the shell prints for command, run with LC_ALL=C; it must succeed.
std::string command_output(const std::string &command);
