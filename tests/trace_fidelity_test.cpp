// SPDX-License-Identifier: MIT
// zelk-trace at the edges of what it promises: the runtime's whole process
// state (signals, limits) the same side by side, the differences it cannot
// hide pinned as exactly those, lines and refusals whole, writes and
// descriptors at their edges, ELF and privilege inputs at theirs, the
// lending of an entry at its limits, and a clock that crosses seconds.

#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "trace_text.h"
#include "trace_tool_test.h"

namespace {

class TraceFidelityTest : public TraceToolTest {
protected:
	// "LD_PRELOAD=" the fixture at member of each processor, through $LIB,
	// so that the 64-bit zelk-trace and the loader of either processor each
	// take theirs.
	std::string preload_both(const std::string &name, const char *Build::*member)
	{
		return for_each_processor("LD_PRELOAD", name, member, name + ".so");
	}
	const char *runtime_state() const { return build().runtime_state; }
	std::string location_rel() const { return "bin/" + install_relative_path(build()); }
	std::string reason(const std::string &path) const
	{
		return dlerror_text(build().dlerror_of, "now", path, root);
	}
	// The trace's lines for a start whose location opens.
	std::vector<std::string> location_opened(const std::string &loader) const
	{
		std::string location = at(location_rel());
		return {"loader " + loader + " (" + processor_name() + ")",
			"own path: /proc/self/exe names " + loader,
			"opening " + location, "tried " + location + ": opened",
			location + " has __zelk_main",
			"ZELKDLLPATH not read",
			"handed the process over to __zelk_main"};
	}
};
ZELK_FOR_BOTH_BUILDS(TraceFidelityTest);

// The number on the trace's last line, taken off it; -1 if it has none.
long long take_time(std::vector<std::string> &lines)
{
	std::smatch m;
	if (lines.empty())
		return -1;
	std::string last = lines.back();
	if (!std::regex_match(last, m, std::regex("(.*), (-?[0-9]+) us after the start")))
		return -1;
	lines.back() = m[1];
	return std::stoll(m[2]);
}

// The report's records, NUL-terminated "key=value", with each record of a
// key replaced as change says (or left as it is when change returns it).
std::string with_records(const std::string &out, const std::function<std::string(const std::string &)> &change)
{
	std::string result;
	for (size_t at = 0; at < out.size();) {
		size_t end = out.find('\0', at);
		if (end == std::string::npos)
			end = out.size();
		result += change(out.substr(at, end - at)) + std::string(1, '\0');
		at = end + 1;
	}
	return result;
}

// The report less every record equal to record.
std::string without_record(const std::string &out, const std::string &record)
{
	std::string kept;
	for (size_t at = 0; at < out.size();) {
		size_t end = out.find('\0', at);
		if (end == std::string::npos)
			end = out.size();
		if (out.compare(at, end - at, record) != 0)
			kept += out.substr(at, end - at) + std::string(1, '\0');
		at = end + 1;
	}
	return kept;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// The highest descriptor below 1024 (or a lower limit) that a start leaves
// free: where the trace's descriptor goes.
int trace_descriptor()
{
	struct rlimit limit;
	getrlimit(RLIMIT_NOFILE, &limit);
	return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1024)) - 1;
}

// The size of a descriptor table that holds the trace's descriptor: the
// kernel's tables come in powers of two.
unsigned long descriptor_table_for_trace()
{
	unsigned long size = 1;
	while (size < static_cast<unsigned long>(trace_descriptor()) + 1)
		size *= 2;
	return size;
}

// What a traced start's runtime_state report must be, given the plain
// one's: the same, record for record, but for what the tracing library's
// namespace changes in the dynamic linker's bookkeeping and the C library's
// allocator (zelk-trace(1), BUGS).
std::string traced_runtime_state(const std::string &plain)
{
	return with_records(plain, [](const std::string &record) -> std::string {
		if (record == "heap=brk")
			return "heap=none";
		if (record == "dl.libc_tls_modid=1")
			return "dl.libc_tls_modid=2";
		if (record == "dl.r_version=1")
			return "dl.r_version=2";
		if (record == "dl.first_new_namespace=1")
			return "dl.first_new_namespace=2";
		if (starts_with(record, "dl.new_namespaces="))
			return "dl.new_namespaces=" + std::to_string(std::stoul(record.substr(18)) - 1);
		// The table grew to hold the trace's descriptor, the highest
		// below 1024 (or the limit) until the hand-over.
		if (starts_with(record, "FDSize="))
			return "FDSize=" + std::to_string(std::max(std::stoul(record.substr(7)), descriptor_table_for_trace()));
		if (starts_with(record, "dl.adds_subs=")) {
			std::istringstream numbers(record.substr(13));
			unsigned long long adds = 0, subs = 0;
			numbers >> adds >> subs;
			return "dl.adds_subs=" + std::to_string(adds + 3) + " " + std::to_string(subs - 6);
		}
		return record;
	});
}

// The runtime is handed the same process state, side by side: its
// arguments and environment, its signal mask, pending signals and
// dispositions (the caller's, as an exec leaves them), its limits, from its
// constructor on and at the entry; the loader's output and status are the
// same, and the trace is pinned whole, over a longer file it replaces.
// What the tracing library's namespace changes is pinned as exactly that.
TEST_P(TraceFidelityTest, RuntimeGetsTheSameProcessStateAsWithoutTheTrace)
{
	std::string loader = place_loader("bin");
	place(runtime_state(), location_rel());
	// A library without dependencies, for a namespace each.
	place(build().bare_object, "ns/bare.so");
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string controls;
	for (int round = 0; round < 100; round++)
		for (int c = 1; c < 0x20; c++)
			controls += static_cast<char>(c);
	controls += "\x7f";
	const std::string sub = processor_dir(build()) + "/ruvex.so";

	struct Case {
		const char *what;
		std::string state;  // for start_with
		std::vector<std::string> env;
		bool trace_on_stderr = false;
		bool along_path = false;  // the runtime lies along ZELKDLLPATH, not at the location
		// The trace goes to a pipe whose only reader the runtime's
		// constructor closes: the trace's next write fails with EPIPE.
		bool reader_gone = false;
		// The caller's file size limit cuts the trace file short, which
		// the search path of control bytes makes far longer than the
		// runtime's report: the trace ends, not the start, with its
		// last whole line.
		bool size_limited = false;
	};
	const std::string namespaces = "ZELK_TEST_DLMOPEN=" + at("ns/bare.so");
	const std::string long_entry = "ZELK_TEST_LONG=" + std::string(200, 'l');
	std::vector<Case> cases = {
	    {.what = "the caller's signal state as an exec leaves it", .state = "signals",
	     .env = {namespaces, long_entry, "A=1"}},
	    {.what = "no signal blocked, pending or ignored", .state = "plain", .env = {long_entry, "A=1"}},
	    {.what = "the caller's signal state, the trace on standard error", .state = "signals",
	     .env = {long_entry, "A=1"}, .trace_on_stderr = true},
	    {.what = "a search path of control bytes, quoted four times as long", .state = "signals",
	     .env = {"ZELKDLLPATH=" + at("p") + ":" + controls, long_entry, "A=1"}, .along_path = true},
	    {.what = "nothing to lend: the entry appended", .state = "signals", .env = {"LD_WARN="}},
	    {.what = "the trace's reader gone, SIGPIPE blocked and pending already", .state = "signals,pipe",
	     .env = {"ZELK_TEST_CLOSE_FD=6", long_entry, "A=1"}, .reader_gone = true},
	    {.what = "the trace's reader gone, SIGPIPE as it is by default", .state = "pipe",
	     .env = {"ZELK_TEST_CLOSE_FD=6", long_entry, "A=1"}, .reader_gone = true},
	    {.what = "the trace file at the caller's file size limit, SIGXFSZ as it is by default",
	     .state = "fsize", .env = {"ZELKDLLPATH=" + at("p") + ":" + controls, long_entry, "A=1"},
	     .along_path = true, .size_limited = true},
	    {.what = "the trace file at the caller's file size limit, SIGXFSZ blocked and pending already",
	     .state = "xfsz,fsize", .env = {"ZELKDLLPATH=" + at("p") + ":" + controls, long_entry, "A=1"},
	     .along_path = true, .size_limited = true},
	    {.what = "signals 32 and 33 blocked, which the C library keeps for itself", .state = "low_rt",
	     .env = {long_entry, "A=1"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		remove_tree(at("p"));
		remove_tree(at(location_rel()));
		place(runtime_state(), c.along_path ? "p/ruvex.so" : location_rel());
		// A longer file than the trace, which it must replace whole.
		std::ofstream(trace) << std::string(100000, '#') << "\n";
		Launch plain;
		plain.program = ZELK_START_WITH;
		plain.argv = {"start_with", c.state, loader, "x", "two words"};
		plain.env = c.env;
		plain.cwd = root;
		std::string file_size;
		if (c.size_limited) {
			// Room for the runtime's report, not for the trace.
			Launch probe = plain;
			probe.argv[1] = "plain";
			file_size = std::to_string(run(probe).out.size() + 1000);
			plain.env.push_back("ZELK_TEST_FSIZE=" + file_size);
		}
		Launch traced = plain;
		traced.argv = {"start_with", c.state, tool};
		if (!c.trace_on_stderr)
			traced.argv.insert(traced.argv.end(), {"-o", c.reader_gone ? "/dev/fd/5" : trace});
		traced.argv.insert(traced.argv.end(), {loader, "x", "two words"});
		Outcome without = run(plain);
		auto began = std::chrono::steady_clock::now();
		Outcome with = run(traced);
		long long wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
					std::chrono::steady_clock::now() - began).count();
		ASSERT_EQ(without.status, 0) << without.err;
		EXPECT_EQ(with.status, without.status);
		std::string expected_out = traced_runtime_state(without.out);
		EXPECT_EQ(with.out, expected_out);
		if (c.state == "signals") {
			Report report = parse_report(without.out);
			EXPECT_EQ(report_value(report, "sig.blocked"), "10 13 36 ");
			EXPECT_EQ(report_value(report, "sig.pending"), "10 13 ");
			EXPECT_EQ(report_value(report, "sig.ignored"), "1 12 ");
		}
		if (c.state == "low_rt") {
			EXPECT_EQ(report_value(parse_report(without.out), "SigBlk"), "0000000180000000");
		}
		if (c.state == "xfsz,fsize") {
			EXPECT_EQ(report_value(parse_report(without.out), "SigPnd"), "0000000001000000");
		}
		std::vector<std::string> steps;
		if (c.along_path) {
			std::string location = at(location_rel());
			steps = {"loader " + loader + " (" + processor_name() + ")",
				 "own path: /proc/self/exe names " + loader,
				 "opening " + location, "tried " + location + ": " + reason(location),
				 "ZELKDLLPATH read: " + at("p") + ":" + controls,
				 "opening " + at("p/" + sub), "tried " + at("p/" + sub) + ": " + reason(at("p/" + sub)),
				 "opening " + at("p/ruvex.so"), "tried " + at("p/ruvex.so") + ": opened",
				 at("p/ruvex.so") + " has __zelk_main",
				 "handed the process over to __zelk_main"};
		} else {
			steps = location_opened(loader);
		}
		if (c.reader_gone) {
			EXPECT_EQ(with.err, without.err);
			continue;
		}
		if (c.size_limited) {
			// The lines that fit whole: the one the limit cuts is
			// taken back.
			std::string whole, fitting;
			for (const std::string &line : trace_lines(steps)) {
				whole += line + "\n";
				if (whole.size() <= std::stoul(file_size))
					fitting = whole;
			}
			ASSERT_GT(whole.size(), std::stoul(file_size) + lines_of(whole).back().size());
			ASSERT_LT(fitting.size(), std::stoul(file_size)) << "the limit falls between lines";
			EXPECT_EQ(read_file(trace), fitting);
			EXPECT_EQ(with.err, without.err);
			continue;
		}
		std::vector<std::string> lines = c.trace_on_stderr ? lines_of(with.err) : read_lines(trace);
		if (!c.trace_on_stderr)
			EXPECT_EQ(with.err, without.err);
		else
			EXPECT_EQ(without.err, "");
		long long us = take_time(lines);
		EXPECT_EQ(lines, trace_lines(steps));
		EXPECT_GE(us, 0);
		EXPECT_LE(us, wall_us);
	}
}

// Lines and refusals, each whole: the search path not set, realpath's
// reason, a hand-over socket with nothing in it, the target a refusal of
// the tracing library names (seen in the write, since standard error is
// full), and a loader whose path holds a newline.
TEST_P(TraceFidelityTest, LinesAndRefusalsAreWhole)
{
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string location = at(location_rel());
	const std::string first = "loader " + at("bin/" + std::string(build().name)) + " (" + processor_name() + ")";

	// No library at the location, and no ZELKDLLPATH.
	std::string loader = place_loader("bin");
	Launch launch = launch_in_root(tool, {"-o", trace, loader});
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.status, 1);
	EXPECT_EQ(outcome.err, load_failure(location));
	std::vector<std::string> lines = read_lines(trace);
	take_time(lines);
	EXPECT_EQ(lines,
		  trace_lines({first, "own path: /proc/self/exe names " + loader, "opening " + location, "tried " + location + ": " + reason(location),
			       "ZELKDLLPATH read: not set",
			       "nothing opened: the loader reports the last reason and exits with status 1"}));

	// The loader's file removed as it starts: its link ends in
	// " (deleted)", which realpath cannot resolve.  zelk-trace, which the
	// preload removes too, is started through a copy and named by a hard
	// link, from which it still finds its directory.
	place(build().report_entry, "path/ruvex.so");
	std::string doomed = parent_of(tool) + "/zelk-trace.copy";
	copy_file(tool, doomed);
	std::string link = parent_of(tool) + "/zelk-trace.link";
	ASSERT_EQ(::link(doomed.c_str(), link.c_str()), 0);
	Launch removed = launch;
	removed.program = doomed;
	removed.argv[0] = link;
	removed.env = {preload_both("remove_self", &Build::remove_self),
		       "ZELKDLLPATH=" + at("path")};
	outcome = run(removed);
	EXPECT_EQ(outcome.status, 0) << outcome.err;
	unlink(link.c_str());
	std::string sub = at("path/" + processor_dir(build()) + "/ruvex.so");
	lines = read_lines(trace);
	take_time(lines);
	EXPECT_EQ(lines, trace_lines({first, "own path: /proc/self/exe names " + loader + " (deleted)",
				      "own path: realpath cannot resolve /proc/self/exe: No such file or directory",
				      "ZELKDLLPATH read: " + at("path"), "opening " + sub, "tried " + sub + ": " + reason(sub),
				      "opening " + at("path/ruvex.so"), "tried " + at("path/ruvex.so") + ": opened", at("path/ruvex.so") + " has __zelk_main",
				      "handed the process over to __zelk_main"}));

	// A socket of the hand-over's name with no message in it.
	loader = place_loader("bin");
	copy_file(build().mark_opened, location);
	Launch handover;
	handover.cwd = root;
	handover.program = ZELK_START_WITH;
	handover.argv = {"start_with", "handover", loader};
	handover.env = {"ZELK_TEST_AUDIT=" + tool_library()};
	outcome = run(handover);
	EXPECT_EQ(outcome.status, 2);
	EXPECT_EQ(outcome.err, "zelk-trace: the trace could not be handed over to the loader\n");
	EXPECT_EQ(outcome.out, "");
	EXPECT_NE(access((location + ".opened").c_str(), F_OK), 0);

	// Standard error on /dev/full, the trace with it: the first line
	// cannot be written, and the refusal names standard error.
	std::string log = at("strace.log");
	Launch full;
	full.cwd = root;
	full.program = ZELK_STRACE;
	full.argv = {"strace", "-f", "-qq", "-s", "512", "-e", "trace=write", "-e", "signal=none", "-o", log,
		     "/bin/sh", "-c", "exec \"$0\" \"$1\" 2>/dev/full", tool, loader};
	outcome = run(full);
	std::string writes = read_file(log);
	if (writes.empty())
		GTEST_SKIP() << "strace cannot trace here: " << outcome.err;
	EXPECT_EQ(outcome.status, 2) << outcome.err;
	EXPECT_NE(writes.find("write(2, \"zelk-trace: standard error: No space left on device\\n\", 52) = -1 ENOSPC"),
		  std::string::npos) << writes;
	EXPECT_NE(access((location + ".opened").c_str(), F_OK), 0);

	// A loader whose path holds a newline, refused: the subject quoted.
	std::string odd = at("odd\nname");
	std::ofstream(odd) << "#!/bin/sh\n";
	chmod(odd.c_str(), 0755);
	launch.env = {};
	launch.argv = {tool, odd};
	outcome = run(launch);
	EXPECT_EQ(outcome.status, 2);
	EXPECT_EQ(outcome.err, "zelk-trace: " + trace_quoted(odd) + ": not an i386 or x86-64 executable\n");
}

// Writes and descriptors at their edges: a write that takes only part of a
// line (the rest follows), and a runtime that puts a descriptor of its own
// at the trace's number, close-on-exec and of a real file, or standard
// error's own while the trace goes there: its writes go where it put
// them, and the trace ends.
TEST_P(TraceFidelityTest, WritesAndDescriptorsAtTheirEdges)
{
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string loader = place_loader("bin");
	place(build().report_entry, location_rel());

	// The first write in the loader's process is the trace's first line:
	// it is made to take 5 bytes (nothing else is written).
	Launch partial;
	partial.cwd = root;
	partial.program = ZELK_STRACE;
	partial.argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e", "signal=none",
			"-e", "inject=write:retval=5:when=1", tool, "-o", trace, loader};
	Outcome outcome = run(partial);
	if (outcome.status != 0 && outcome.err.find("ptrace") != std::string::npos)
		GTEST_SKIP() << "strace cannot trace here: " << outcome.err;
	EXPECT_EQ(outcome.status, 0) << outcome.err;
	std::vector<std::string> lines = read_lines(trace);
	take_time(lines);
	std::vector<std::string> expected = trace_lines(location_opened(loader));
	expected.front() = expected.front().substr(5);
	EXPECT_EQ(lines, expected);

	place(build().busy_runtime, location_rel());
	std::string taken = at("taken.txt");
	const std::string fd = "ZELK_TEST_TAKE_FD=" + std::to_string(trace_descriptor());
	const std::string ctor_line = "zelk fixture: the runtime's constructor writes this\n";
	std::ofstream(taken).close();
	Launch launch = launch_in_root(tool, {"-o", trace, loader},
				       {fd, "ZELK_TEST_TAKE_FD_FROM=" + taken, "A=" + std::string(200, 'a')});
	outcome = run(launch);
	EXPECT_EQ(outcome.status, 0) << outcome.err;
	EXPECT_EQ(report_value(parse_report(outcome.out), "busy.taken_fd"), "written");
	EXPECT_EQ(read_file(taken), "x");
	lines = read_lines(trace);
	expected = trace_lines(location_opened(loader));
	EXPECT_EQ(lines, std::vector<std::string>(expected.begin(), expected.begin() + 3));

	// dup2(2, N) with the trace on standard error.
	launch.argv = {tool, loader};
	launch.env = {fd, "ZELK_TEST_TAKE_FD_FROM=stderr", "A=" + std::string(200, 'a')};
	outcome = run(launch);
	EXPECT_EQ(outcome.status, 0);
	EXPECT_EQ(outcome.err, expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n" + ctor_line + "x");
	Launch plain = launch;
	plain.program = loader;
	plain.argv = {loader};
	EXPECT_EQ(run(plain).err, ctor_line + "x");
}

// ELF inputs at their edges: header fields of 64 KiB and more are read
// whole, a file cut short before a later segment is refused (never started
// to crash), and a tracing library of the wrong ELF type is refused.
TEST_P(TraceFidelityTest, ElfInputsAtTheirEdges)
{
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string loader = place_loader("bin");
	std::string location = at(location_rel());
	copy_file(build().mark_opened, location);
	const std::string elf = read_file(build().loader);
	const bool wide = build().bits == 64;
	const size_t phoff_at = wide ? 32 : 28, phnum_at = wide ? 56 : 44, phentsize = wide ? 56 : 32;
	auto field = [&](const std::string &bytes, size_t at, size_t size) {
		unsigned long long value = 0;
		memcpy(&value, bytes.data() + at, size);
		return value;
	};
	const size_t phoff = field(elf, phoff_at, wide ? 8 : 4), phnum = field(elf, phnum_at, 2);
	// The program interpreter's name again, far into the file (sparse),
	// its program header's file offset moved there: the kernel reads it
	// from there, and the dynamic linker from memory, where it still is.
	auto moved_interpreter = [&](unsigned long long offset, bool name_there) {
		for (size_t i = 0; i < phnum; i++) {
			const size_t entry = phoff + i * phentsize;
			if (field(elf, entry, 4) != PT_INTERP)
				continue;
			const size_t at = entry + (wide ? 8 : 4);
			std::string name = elf.substr(field(elf, at, wide ? 8 : 4),
						      field(elf, entry + (wide ? 32 : 16), wide ? 8 : 4));
			std::string copy = elf;
			memcpy(&copy[at], &offset, wide ? 8 : 4);
			std::ofstream out(loader, std::ios::binary | std::ios::trunc);
			out << copy;
			if (name_there) {
				out.seekp(static_cast<std::streamoff>(offset));
				out << name;
			}
			return true;
		}
		return false;
	};
	// Where the last loaded segment begins.
	unsigned long long last_load = 0;
	for (size_t i = 0; i < phnum; i++) {
		const size_t entry = phoff + i * phentsize;
		if (field(elf, entry, 4) == PT_LOAD)
			last_load = std::max(last_load, field(elf, entry + (wide ? 8 : 4), wide ? 8 : 4));
	}
	ASSERT_GT(last_load, phoff + phnum * phentsize);
	struct Case {
		const char *what;
		std::string bytes;  // the interpreter moved to interp_at, if empty
		std::string refusal;  // "" if started
		unsigned long long interp_at = 0;
		bool name_there = true;  // the file holds the name where its header says
	};
	std::vector<Case> cases = {
	    {"the interpreter's name at 0x10008", "", "", 0x10008},
	    {"the interpreter's name at 0x1000008", "", "", 0x1000008},
	    {"the interpreter's name said to lie at 0x10008, past the end", "", "not an i386 or x86-64 executable",
	     0x10008, false},
	    {"the interpreter's name said to lie at 0x1000008, past the end", "", "not an i386 or x86-64 executable",
	     0x1000008, false},
	    {"cut short before its last segment begins", elf.substr(0, last_load - 1),
	     "not an i386 or x86-64 executable"},
	    {"cut short where its last segment begins", elf.substr(0, last_load), "not an i386 or x86-64 executable"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.interp_at != 0)
			ASSERT_TRUE(moved_interpreter(c.interp_at, c.name_there));
		else
			std::ofstream(loader, std::ios::binary | std::ios::trunc) << c.bytes;
		unlink((location + ".opened").c_str());
		Launch launch = launch_in_root(tool, {"-o", trace, loader});
		Outcome outcome = run(launch);
		if (c.refusal.empty()) {
			Launch plain = launch;
			plain.program = loader;
			plain.argv = {loader};
			Outcome without = run(plain);
			EXPECT_EQ(without.status, 0) << without.err;
			EXPECT_EQ(outcome.status, without.status);
			EXPECT_EQ(outcome.err, without.err);
			std::vector<std::string> lines = read_lines(trace);
			take_time(lines);
			EXPECT_EQ(lines, trace_lines(location_opened(loader)));
		} else {
			EXPECT_EQ(outcome.status, 2);
			EXPECT_EQ(outcome.err, "zelk-trace: " + loader + ": " + c.refusal + "\n");
			EXPECT_NE(access((location + ".opened").c_str(), F_OK), 0);
		}
	}

	copy_file(build().loader, loader);
	std::string library = read_file(build().trace_library);
	for (uint16_t type : {uint16_t{ET_EXEC}, uint16_t{ET_REL}, uint16_t{ET_CORE}}) {
		SCOPED_TRACE("a tracing library of type " + std::to_string(type));
		std::string bytes = library;
		memcpy(&bytes[16], &type, 2);
		std::ofstream(tool_library(), std::ios::binary | std::ios::trunc) << bytes;
		Launch launch = launch_in_root(tool, {"-o", trace, loader});
		Outcome outcome = run(launch);
		EXPECT_EQ(outcome.status, 2);
		EXPECT_EQ(outcome.err, "zelk-trace: " + loader + ": no tracing library for " + processor_name() + ": " +
					       tool_library_as_named() + ": not an " + processor_name() + " shared library\n");
		EXPECT_NE(access((location + ".opened").c_str(), F_OK), 0);
	}
}

// File capabilities at their edges, as the kernel decides them: an
// effective bit alone, and a permitted set raised through the caller's
// inheritable one, start the loader with privileges, so are refused.
TEST_P(TraceFidelityTest, CapabilitiesThatRaiseAreRefused)
{
	std::string why = use_privileged_root();
	if (!why.empty())
		GTEST_SKIP() << why;
	if (std::string(ZELK_SETCAP).empty())
		GTEST_SKIP() << "setcap is not installed (libcap2-bin)";
	const char *setpriv = "/usr/bin/setpriv";
	if (access(setpriv, X_OK) != 0)
		GTEST_SKIP() << "no " << setpriv << " (util-linux)";
	std::string tool = place_trace_tool();
	struct Case {
		const char *what;
		const char *capabilities;
		const char *inheritable;  // the caller's, for setpriv
		const char *bounding = "+all";  // the caller's bounding set, for setpriv
		// The kernel refuses the exec itself (EPERM): the effective bit
		// with a permitted capability the bounding set lacks.
		bool exec_refused = false;
	} cases[] = {
	    {"the effective bit alone", "cap_net_raw=e", "-all"},
	    {"inheritable, the caller holding it inheritable", "cap_net_raw=i", "+net_raw"},
	    {"effective and permitted, outside the bounding set", "cap_sys_resource=ep", "-all", "-sys_resource", true},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string location;
		std::string loader = place_reporting_loader("case" + std::to_string(n++) + "/bin/" + build().name, &location);
		Outcome set = set_file_capabilities(loader, c.capabilities);
		ASSERT_EQ(set.status, 0) << set.err;
		Launch plain;
		plain.cwd = root;
		plain.program = setpriv;
		plain.argv = {"setpriv", std::string("--inh-caps=") + c.inheritable,
			      std::string("--bounding-set=") + c.bounding, "--reuid=65534", "--regid=65534",
			      "--clear-groups", "--", loader};
		Outcome probe = run(plain);
		if (c.exec_refused) {
			EXPECT_EQ(probe.status, 126);
			EXPECT_EQ(probe.err, "setpriv: failed to execute " + loader + ": Operation not permitted\n");
			Launch traced = plain;
			traced.argv.pop_back();
			traced.argv.insert(traced.argv.end(), {tool, loader});
			Outcome outcome = run(traced);
			EXPECT_EQ(outcome.status, 2);
			EXPECT_EQ(outcome.err, "zelk-trace: " + loader + ": Operation not permitted\n");
			EXPECT_EQ(outcome.out, "");
			continue;
		}
		ASSERT_EQ(probe.status, 0) << probe.err;
		// The kernel's own decision, as the runtime sees it.
		EXPECT_EQ(report_value(parse_report(probe.out), "secure"), "1");
		Launch traced = plain;
		traced.argv.pop_back();
		traced.argv.insert(traced.argv.end(), {tool, loader});
		Outcome outcome = run(traced);
		EXPECT_EQ(outcome.status, 2);
		EXPECT_EQ(outcome.err, "zelk-trace: " + loader +
					       ": starts with privileges (file capabilities), where nothing can be preloaded\n");
		EXPECT_EQ(outcome.out, "");
	}
}

// The entry lent to LD_AUDIT at its limits.  One exactly as long as the
// LD_AUDIT entry, or as long as the most that can be lent in place, is
// given back in the kernel's own string: the runtime sees what it sees
// without the trace.  One a byte longer cannot be, nor can an entry the
// dynamic linker reads itself (GLIBC_TUNABLES, MALLOC_*): the shortest
// other entry is lent, and the kernel's copy then holds LD_AUDIT in its
// place (zelk-trace(1), BUGS), which is the only difference.
TEST_P(TraceFidelityTest, LentEntryAtItsLimits)
{
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string loader = place_loader("bin");
	place(build().busy_runtime, location_rel());
	const std::string audit = "LD_AUDIT=" + tool_library();
	auto entry = [](const std::string &name, size_t length) {
		return name + "=" + std::string(length - name.size() - 1, 'v');
	};
	// A harmless tunable, repeated to be long.
	std::string tunables = "GLIBC_TUNABLES=glibc.malloc.perturb=0";
	for (int i = 0; i < 8; i++)
		tunables += ":glibc.malloc.perturb=0";
	struct Case {
		const char *what;
		std::vector<std::string> env;
		bool in_place;
	};
	std::vector<Case> cases = {
	    {"exactly as long as the LD_AUDIT entry", {"A=1", entry("EXACT", audit.size())}, true},
	    {"263 bytes, the most that is lent in place", {"A=1", entry("MOST", 263)}, true},
	    {"264 bytes, one more", {"A=1", entry("MORE", 264)}, false},
	    {"one byte shorter than the LD_AUDIT entry", {"A=1", entry("SHORT", audit.size() - 1)}, false},
	    {"long entries the dynamic linker reads",
	     {"A=1", tunables, entry("MALLOC_ZELK_TEST", 200), entry("GLIBC_ZELK_TEST", 200)}, false},
	};
	const std::string trace_fd_record = "ctor.fd=" + std::to_string(trace_descriptor()) + " cloexec";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Launch plain = launch_in_root(loader, {}, c.env);
		Launch traced = with_tool(plain, tool, {"-o", trace, loader});
		Outcome without = run(plain);
		Outcome with = run(traced);
		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(with.err, without.err);
		std::string proc_environ = report_value(parse_report(without.out), "block.proc_environ");
		ASSERT_EQ(proc_environ.rfind("A=1|", 0), 0u) << proc_environ;
		std::string expected = with_records(without.out, [&](const std::string &record) -> std::string {
			if (c.in_place)
				return record;
			if (record == "block.contiguous=yes")
				return "block.contiguous=no";
			if (starts_with(record, "block.proc_environ="))
				return "block.proc_environ=" + audit + "|" + proc_environ.substr(4);
			return record;
		});
		// The trace's own descriptor, until the hand-over.
		EXPECT_EQ(without_record(with.out, trace_fd_record), expected);
		std::vector<std::string> lines = read_lines(trace);
		take_time(lines);
		EXPECT_EQ(lines, trace_lines(location_opened(loader)));
	}
}

// The time on the last line runs from zelk-trace's own reading of the
// monotonic clock, just before it starts the loader: so it includes the
// exec and the loading of the tracing library.  zelk-trace's clock is made
// to read 0.999999999 s: the time then crosses as many seconds as the
// machine has been up, ending with fewer nanoseconds than it began with.
TEST_P(TraceFidelityTest, TimeCrossesSeconds)
{
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string loader = place_loader("bin");
	place(build().report_entry, location_rel());
	Launch launch = launch_in_root(tool, {"-o", trace, loader},
				       {preload_both("fake_clock", &Build::fake_clock)});
	auto monotonic_us = [] {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
	};
	long long before = monotonic_us();
	Outcome outcome = run(launch);
	long long after = monotonic_us();
	EXPECT_EQ(outcome.status, 0) << outcome.err;
	std::vector<std::string> lines = read_lines(trace);
	long long us = take_time(lines);
	EXPECT_EQ(lines, trace_lines(location_opened(loader)));
	EXPECT_GE(us, before - 1000000);
	EXPECT_LE(us, after - 999999);
}

// zelk-trace under memory checking, up to its exec of the loader (which
// then runs as it is), with inputs that stress what it sizes: an entry
// appended to the environment, and refusals that quote subjects of control
// bytes, each four bytes long quoted.  The loader's runtime must still see
// what it sees without the trace.
TEST_P(TraceFidelityTest, ZelkTraceUnderMemoryChecking)
{
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string loader = place_loader("bin");
	place(build().report_entry, location_rel());
	std::string controls;
	for (int c = 1; c < 0x20; c++)
		if (c != '/')
			controls += static_cast<char>(c);
	std::string odd = at(controls + controls);
	std::ofstream(odd) << "not an executable\n";
	chmod(odd.c_str(), 0755);
	struct Case {
		const char *what;
		std::vector<std::string> args;
		std::vector<std::string> env;
		int status;
		std::string err;
		std::string tool = "";  // the one placed with its libraries, if empty
	};
	// A copy of zelk-trace without its libraries, under a directory of
	// control bytes.
	std::string bare = at(controls + "/bin/zelk-trace");
	copy_file(ZELK_TRACE_TOOL, bare);
	std::vector<Case> cases = {
	    {"no tracing library, its path control bytes", {loader}, {}, 2,
	     "zelk-trace: " + loader + ": no tracing library for " + processor_name() + ": " +
		 trace_quoted(at(controls + "/bin/../" + tracing_library_below_top(build()))) +
		 ": No such file or directory\n",
	     bare},
	    {"nothing to lend: an entry appended", {"-o", trace, loader}, {"LD_WARN="}, 0, ""},
	    {"an entry lent in place", {"-o", trace, loader}, {"A=" + std::string(300, 'a'), "B=" + controls}, 0, ""},
	    {"a refusal whose subject is control bytes", {odd}, {},
	     2, "zelk-trace: " + trace_quoted(odd) + ": not an i386 or x86-64 executable\n"},
	    {"a trace file of control bytes that cannot be opened", {"-o", at(controls + "-none/trace"), loader}, {},
	     2, "zelk-trace: " + trace_quoted(at(controls + "-none/trace")) + ": No such file or directory\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Launch launch;
		launch.cwd = root;
		launch.program = c.tool.empty() ? tool : c.tool;
		launch.argv = {launch.program};
		launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
		launch.env = c.env;
		Launch checked = under_memcheck(launch);
		// Debian's valgrind is a script that adds variables of its own,
		// which would leave zelk-trace an entry to lend.
		if (access((checked.program + ".bin").c_str(), X_OK) == 0)
			checked.program += ".bin";
		Outcome outcome = run(checked);
		EXPECT_EQ(outcome.status, c.status);
		EXPECT_EQ(outcome.err, c.err);
		if (c.status != 0)
			continue;
		Launch plain = launch;
		plain.program = loader;
		plain.argv = {loader};
		// valgrind's own wrapper adds entries of its own for what it runs.
		std::string callers = with_records(outcome.out, [&](const std::string &record) -> std::string {
			if (!starts_with(record, "env="))
				return record;
			for (const std::string &entry : c.env)
				if (record == "env=" + entry)
					return record;
			return "<valgrind's>";
		});
		EXPECT_EQ(without_record(callers, "<valgrind's>"), run(plain).out);
		std::vector<std::string> lines = read_lines(trace);
		take_time(lines);
		EXPECT_EQ(lines, trace_lines(location_opened(loader)));
	}
}

// LD_DEBUG's report of the loader's own part, traced, is the plain one
// with the tracing library's lines before it (its namespace's search and
// initialisation, and the audit hooks it does not define, which read like
// errors) and its namespace's finalisation after it; zelk-trace's own
// start comes first, as any program's does (zelk-trace(1), ENVIRONMENT).
TEST_P(TraceFidelityTest, DynamicLinkerDebugOutputGainsTheTracingLibrarysLines)
{
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string loader = place_loader("bin");
	place(build().report_entry, location_rel());
	// The entry lent in place, to whose length the LD_AUDIT entry is
	// padded with slashes before the tracing library's name.
	const std::string lent = "ZELK_TEST_LONG=" + std::string(150, 'l');
	Launch plain = launch_in_root(loader, {}, {"LD_DEBUG=libs", "A=" + std::string(300, 'a'), lent});
	Launch traced = with_tool(plain, tool, {"-o", trace, loader});
	const std::string padded = std::string(lent.size() - 9 - tool_library().size(), '/') + tool_library();
	// Without the process id, and with the padded name as the library's.
	auto debug_lines = [&](const std::string &err) {
		std::vector<std::string> lines;
		for (const std::string &line : lines_of(err)) {
			std::string text = std::regex_replace(line, std::regex("^ *[0-9]+:\t?"), "");
			for (size_t at; (at = text.find(padded)) != std::string::npos;)
				text.replace(at, padded.size(), tool_library());
			lines.push_back(text);
		}
		return lines;
	};
	Outcome without = run(plain);
	Outcome with = run(traced);
	EXPECT_NE(with.err.find(" " + padded), std::string::npos) << with.err;
	EXPECT_EQ(with.status, without.status);
	EXPECT_EQ(with.out, without.out);
	std::vector<std::string> p = debug_lines(without.err), t = debug_lines(with.err);
	ASSERT_FALSE(p.empty());
	auto own = std::find(t.begin(), t.end(), "transferring control: " + tool);
	ASSERT_NE(own, t.end()) << with.err;
	auto loaders = std::find(own, t.end(), p.front());
	ASSERT_NE(loaders, t.end()) << with.err;
	ASSERT_GE(static_cast<size_t>(t.end() - loaders), p.size());
	EXPECT_EQ(std::vector<std::string>(loaders, loaders + static_cast<long>(p.size())), p);

	const std::string library = tool_library();
	const std::string arch = build().bits == 32 ? "i86" : "x86_64";
	std::vector<std::string> named, other;
	for (auto line = own + 1; line != loaders; ++line) {
		if (line->find(library) != std::string::npos)
			named.push_back(*line);
		else if (!line->empty())
			other.push_back(*line);
	}
	std::vector<std::string> expected = {"calling init: " + library};
	for (const std::string &hook : {std::string("activity"), std::string("objsearch"), std::string("preinit"),
					arch + "_gnu_pltenter", arch + "_gnu_pltexit", std::string("objclose")})
		expected.push_back(library + ": error: symbol lookup error: undefined symbol: la_" + hook + " (fatal)");
	EXPECT_EQ(named, expected);
	// The rest is the search for its libraries in its namespace, and their
	// initialisation.
	for (const std::string &line : other)
		EXPECT_TRUE(line.find(" [1]; searching") != std::string::npos || starts_with(line, " search") ||
			    starts_with(line, "  trying file=") || starts_with(line, "calling init: "))
		    << line;
	std::vector<std::string> after;
	for (auto line = loaders + static_cast<long>(p.size()); line != t.end(); ++line)
		if (!line->empty())
			after.push_back(*line);
	ASSERT_EQ(after.size(), 2u) << with.err;
	EXPECT_EQ(after[0], "calling fini: " + library + " [1]");
	EXPECT_TRUE(std::regex_match(after[1], std::regex("calling fini: /.*/libc\\.so\\.6 \\[1\\]"))) << after[1];
}

}  // namespace
