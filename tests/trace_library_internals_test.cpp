// SPDX-License-Identifier: MIT
// The tracing library's own workings: what it allocates it frees, its
// lookup in the loader's libc finds what dlsym finds, the trace's file is
// told from another by its device as well as its inode, and a start that
// zelk-trace did not make is left as if the library were not there.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "memcheck_unavailable.h"
#include "trace_tool_test.h"

namespace {

using TracingLibraryInternalsTest = TraceToolTest;
ZELK_FOR_BOTH_BUILDS(TracingLibraryInternalsTest);

// The lines without the time the last one ends with.
std::vector<std::string> untimed(std::vector<std::string> lines)
{
	if (!lines.empty())
		lines.back() = std::regex_replace(lines.back(), std::regex(", [0-9]+ us after the start$"), "");
	return lines;
}

// A start whose candidates all fail, with an entry lent in place and the
// search path read between two opens, played through the library's parts
// under memcheck: every name it keeps of a failed candidate, the search
// path it holds, and the lent entry's copy are freed.  The loader's libc
// is known by its name even at the top, /libc.so.6: the reason its own
// path cannot be read is the loader's errno.
TEST_P(TracingLibraryInternalsTest, WhatTheLibraryAllocatesItFrees)
{
	if (std::string why = memcheck_unavailable(build()); !why.empty())
		GTEST_SKIP() << why;
	std::string trace = at("trace.txt");
	std::string own = at("none/exe"), one = at("none/one.so"), two = at("none/two.so");
	Launch launch = launch_in_root(build().tracing_library_parts, {"start", trace, "/bin/zelk", own, one, two});
	Outcome outcome = run(under_memcheck(launch));
	EXPECT_EQ(outcome.status, 0) << outcome.err;
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, "LENT=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
	auto tried = [](const std::string &path) {
		return "zelk-trace: tried " + path + ": " + path + ": cannot open shared object file: No such file or directory";
	};
	EXPECT_EQ(untimed(read_lines(trace)),
		  (std::vector<std::string>{
		      "zelk-trace: loader /bin/zelk (" + std::string(build().processor_name) + ")",
		      "zelk-trace: own path: " + own + " cannot be read: No such file or directory", "zelk-trace: opening " + one,
		      tried(one), "zelk-trace: ZELKDLLPATH read: /nonexistent", "zelk-trace: opening " + two, tried(two),
		      "zelk-trace: nothing opened: the loader reports the last reason and exits with status 1"}));
}

// Over every symbol of libc's hash table, the library's lookup gives what
// dlsym gives: the first in each chain, and the default version of a name
// that has several.
TEST_P(TracingLibraryInternalsTest, LookupInLibcAgreesWithDlsym)
{
	Outcome outcome = run(launch_in_root(build().tracing_library_parts, {"lookup"}));
	EXPECT_EQ(outcome.status, 0);
	EXPECT_EQ(outcome.err, "");
	std::smatch count;
	ASSERT_TRUE(std::regex_match(outcome.out, count, std::regex("([0-9]+) symbols\n"))) << outcome.out;
	EXPECT_GT(std::stoul(count[1]), 1000u);
}

// LD_AUDIT naming the library, without zelk-trace: the start is the plain
// one, and the library does not stay, its namespace free for the runtime.
TEST_P(TracingLibraryInternalsTest, LibraryNamedWithoutZelkTraceLeavesTheStartAlone)
{
	std::string loader = place_loader("bin");
	place(build().runtime_state, "bin/" + install_relative_path(build()));
	place(build().bare_object, "ns/bare.so");
	std::string library = carrier_dir() + "/zelk-trace.so";
	copy_file(build().trace_library, library);
	const std::vector<std::string> env = {"ZELK_TEST_DLMOPEN=" + at("ns/bare.so")};
	std::vector<std::string> audited = env;
	audited.push_back("LD_AUDIT=" + library);
	Outcome plain = start(loader, env);
	Outcome named = start(loader, audited);
	ASSERT_EQ(plain.status, 0) << plain.err;
	EXPECT_EQ(named.status, 0);
	EXPECT_EQ(named.err, "");
	// All but the environment, the dynamic linker's count of objects
	// added and removed, which the library's own load and unload move,
	// and the version of its debugger interface, which it raises for any
	// audit module.
	auto without = [](const Report &report, const std::string &entry) {
		Report kept;
		for (const auto &record : report)
			if (record.first != "dl.adds_subs" && record.first != "dl.r_version" &&
			    !(record.first == "env" && record.second == entry))
				kept.push_back(record);
		return kept;
	};
	EXPECT_EQ(without(parse_report(named.out), "LD_AUDIT=" + library), without(parse_report(plain.out), ""));
}

// A runtime's constructor puts a file of its own, close-on-exec, at the
// trace's number: a file of another file system that has the trace's
// inode number.  The trace ends there; the runtime's file gets only what
// the runtime writes.
TEST_P(TracingLibraryInternalsTest, TraceFileIsToldByDeviceAndInode)
{
	std::string tool = place_trace_tool();
	std::string loader = place_loader("bin");
	place(build().busy_runtime, "bin/" + install_relative_path(build()));
	make_dirs(at("a"));
	make_dirs(at("b"));
	struct rlimit limit;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	int trace_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1024)) - 1;
	// Two new tmpfs mounts, each numbering its files from the same
	// start: the runtime's file, made first in b, and the trace, made
	// first in a, have the same inode number.  What they hold is copied
	// out before the mounts go.
	const std::string script =
	    "{ mount -t tmpfs zelk a && mount -t tmpfs zelk b; } 2> err || exit 77; : > b/taken && "
	    "\"$0\" -o a/trace \"$1\" > out 2> err; echo $? > status; "
	    "stat -c %i a/trace b/taken > inodes; stat -c %d a/trace b/taken > devices; "
	    "cp a/trace trace && cp b/taken taken";
	std::vector<std::string> unshare = {"unshare", "--mount"};
	if (geteuid() != 0)
		unshare = {"unshare", "--user", "--map-root-user", "--mount"};
	std::vector<std::string> args(unshare.begin() + 1, unshare.end());
	args.insert(args.end(), {"sh", "-c", script, tool, loader});
	Launch launch = launch_in_root("/usr/bin/unshare", args,
				       {"PATH=/usr/bin:/bin", "ZELK_TEST_TAKE_FD=" + std::to_string(trace_fd),
					"ZELK_TEST_TAKE_FD_FROM=" + at("b/taken"), "A=" + std::string(200, 'a')});
	Outcome outcome = run(launch);
	if (outcome.status == 77 || (outcome.status != 0 && access(at("status").c_str(), F_OK) != 0))
		GTEST_SKIP() << "no tmpfs can be mounted here: " << outcome.err
			     << (access(at("err").c_str(), F_OK) == 0 ? read_file(at("err")) : "");
	ASSERT_EQ(outcome.status, 0) << outcome.err;
	std::vector<std::string> inodes = read_lines(at("inodes"));
	std::vector<std::string> devices = read_lines(at("devices"));
	ASSERT_EQ(inodes.size(), 2u);
	ASSERT_EQ(inodes[0], inodes[1]);
	ASSERT_EQ(devices.size(), 2u);
	ASSERT_NE(devices[0], devices[1]);
	EXPECT_EQ(read_file(at("status")), "0\n") << read_file(at("err"));
	EXPECT_EQ(report_value(parse_report(read_file(at("out"))), "busy.taken_fd"), "written");
	EXPECT_EQ(read_file(at("taken")), "x");
	std::vector<std::string> lines = read_lines(at("trace"));
	ASSERT_EQ(lines.size(), 3u) << read_file(at("trace"));
	EXPECT_EQ(lines[0], "zelk-trace: loader " + loader + " (" + std::string(build().processor_name) + ")");
}

}  // namespace
