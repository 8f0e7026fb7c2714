// SPDX-License-Identifier: MIT
// zelk-trace's trace file and its ways out: a trace file at the top of the
// file system, a new one's mode, the last check before the exec, and a
// refusal whose own allocation fails.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "trace_tool_test.h"
#include "zelk.h"

namespace {

class TraceFileTest : public TraceToolTest {
protected:
	static void expect_refused(const Outcome &outcome, const std::string &line)
	{
		EXPECT_EQ(outcome.err, line + "\n");
		EXPECT_EQ(outcome.status, 2);
		EXPECT_EQ(outcome.out, "");
	}
	// The traced start gives all the plain one gives, and its trace begins
	// with the loader.
	void expect_as_plain(const Launch &plain, const Launch &traced, const std::string &trace,
			     const std::string &loader)
	{
		unlink(trace.c_str());
		Outcome without = run(plain);
		Outcome with = run(traced);
		EXPECT_EQ(without.status, 0) << without.err;
		expect_traced_as_plain(without, with, trace, loader);
	}
};
ZELK_FOR_BOTH_BUILDS(TraceFileTest);

// A loader in the top directory of a root of its own, and trace files
// beside it: the top's entries are judged as any directory's are, so the
// loader and the runtime it opens first are refused, and any other file is
// written, the other processor's loader's name among them where none is
// there.
TEST_P(TraceFileTest, TraceFileAtTheTopOfTheFileSystem)
{
	std::string new_root = at("root");
	place_trace_tool_at(new_root + "/trace");
	install_runtime_of(ZELK_TRACE_TOOL, new_root);
	install_runtime_of(build().loader, new_root);
	const std::string name = build().name, other = other_processor(build()).name;
	copy_file(build().loader, new_root + "/" + name);
	// The top's parent is the top itself.
	const std::string runtime = install_relative_path(build()).substr(2);
	copy_file(build().report_entry, new_root + runtime);
	const std::string loader = "/" + name;
	const std::string is_elf = "is an ELF file, a program or library, which the trace would overwrite";
	const std::string is_named = "is named " ZELK_RUNTIME_FILE ", as a runtime is, which a start could load";
	struct Case {
		const char *what;
		std::string file;      // as given to -o
		std::string refusal;   // the problem, or "" when traced
		bool existing;         // a file of the layout, kept as it is
	} cases[] = {
	    {"a new file at the top", "/trace.txt", "", false},
	    {"a new file at the top, relative", "trace.txt", "", false},
	    {"the other processor's loader's name, none there", "/" + other, "", false},
	    {"the loader at the top", loader, is_elf, true},
	    {"the same, relative", name, is_elf, true},
	    {"the runtime the loader opens first", runtime, is_named, true},
	    {"the same, through a dot", "/." + runtime, is_named, true},
	    {"the top itself", "/", "Is a directory", true},
	};
	RowsNotRun not_run;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string made = new_root + (c.file[0] == '/' ? "" : "/") + c.file;
		if (!c.existing)
			unlink(made.c_str());
		const std::string before = c.existing && c.file != "/" ? read_file(made) : "";
		Launch plain;
		plain.new_root = new_root;
		plain.cwd = "/";
		plain.program = loader;
		plain.argv = {loader, "x"};
		Launch traced = with_tool(plain, "/trace/bin/zelk-trace", {"-o", c.file, loader, "x"});
		if (!c.refusal.empty()) {
			Outcome outcome = run(traced);
			if (not_run_here(not_run, c.what, outcome))
				continue;
			expect_refused(outcome, "zelk-trace: " + c.file + ": " + c.refusal);
			if (!c.existing) {
				EXPECT_NE(access(made.c_str(), F_OK), 0) << made;
			} else if (c.file != "/") {
				EXPECT_EQ(read_file(made), before) << made;
			}
			continue;
		}
		Outcome probe = run(plain);
		if (not_run_here(not_run, c.what, probe))
			continue;
		expect_as_plain(plain, traced, made, loader);
		unlink(made.c_str());
	}
	skip_if_rows_not_run(not_run);
}

// A new trace file is made as a shell's redirection makes one: mode 0666
// less the caller's umask.
TEST_P(TraceFileTest, NewTraceFileModeIsTheUmasks)
{
	std::string tool = place_trace_tool();
	std::string loader = place_reporting_loader("bin/" + std::string(build().name));
	std::string trace = at("trace.txt");
	const struct {
		mode_t umask;
		mode_t mode;
	} cases[] = {{000, 0666}, {022, 0644}, {077, 0600}, {0111, 0666}};
	for (const auto &c : cases) {
		SCOPED_TRACE("umask " + std::to_string(c.umask));
		unlink(trace.c_str());
		char mask[8];
		snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(c.umask));
		Launch launch = launch_in_root("/bin/sh", {"-c", std::string("umask ") + mask + "; exec \"$@\"", "sh",
							   tool, "-o", trace, loader});
		Outcome outcome = run(launch);
		EXPECT_EQ(outcome.status, 0) << outcome.err;
		struct stat st;
		ASSERT_EQ(stat(trace.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.mode);
	}
}

// The last check before the exec opens the tracing library anew: one
// replaced by a FIFO after the first checks is refused at once, not waited
// on for a writer, and so is a loader replaced by one.
TEST_P(TraceFileTest, FileReplacedByAFifoIsRefusedWithoutWaiting)
{
	std::string tool = place_trace_tool();
	std::string loader = place_reporting_loader("bin/" + std::string(build().name));
	std::string library = tool_library();
	const std::string swapping = preload({tool_build().swap_file});
	for (const std::string &replaced : {library, loader}) {
		SCOPED_TRACE(replaced);
		struct stat original;
		ASSERT_EQ(stat(replaced.c_str(), &original), 0);
		std::string saved = read_file(replaced);
		std::string fifo = replaced + ".new";
		ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
		Launch launch = launch_in_root(loader, {}, {swapping, "ZELK_TEST_SWAP_FROM=" + fifo,
							   "ZELK_TEST_SWAP_TO=" + replaced});
		launch.time_limit = 20;
		expect_refused(run(with_tool(launch, tool, {"-o", at("trace.txt"), loader})),
			       "zelk-trace: " + replaced + ": changed while zelk-trace checked it");
		unlink(replaced.c_str());
		copy_file(replaced == loader ? build().loader : build().trace_library, replaced);
		ASSERT_EQ(read_file(replaced), saved);
		chmod(replaced.c_str(), original.st_mode & 07777);
	}
}

// A trace file that becomes a program after zelk-trace checked it (copied
// over, the same file emptied first, as cp does) keeps the program's
// bytes whole: the trace's lines are added after them, never written over
// them.
TEST_P(TraceFileTest, TraceFileThatBecomesAProgramKeepsItsBytes)
{
	std::string tool = place_trace_tool(carrier_dir() + "/trace");
	std::string loader = place_reporting_loader("bin/" + std::string(build().name));
	std::string trace = at("trace.txt");
	{
		std::ofstream(trace) << "text before\n";
	}
	const std::string program = read_file(build().loader);
	// zelk-trace is an x86-64 program for both loaders.
	const std::string copying = preload({build_for(64).swap_file});
	// The same environment for both: the i386 loader draws the same
	// warning for the x86-64 preload.
	Launch plain = launch_in_root(loader, {"x"}, {copying, std::string("ZELK_TEST_COPY_FROM=") + build().loader,
						     "ZELK_TEST_COPY_TO=" + trace});
	Outcome without = run(plain);
	Outcome with = run(with_tool(plain, tool, {"-o", trace, loader, "x"}));
	EXPECT_EQ(without.status, 0) << without.err;
	EXPECT_EQ(with.status, without.status) << with.err;
	EXPECT_EQ(with.err, without.err);
	std::string after = read_file(trace);
	ASSERT_GE(after.size(), program.size());
	EXPECT_TRUE(after.compare(0, program.size(), program) == 0) << "the program's bytes are not kept";
	std::string added = after.substr(program.size());
	EXPECT_EQ(added.substr(0, added.find('\n')), first_line(loader));
	EXPECT_EQ(added.empty() ? '\0' : added.back(), '\n');
}

// Without -o the trace goes to standard error: closed, it is refused with
// status 2 (its line going nowhere), the loader not started; with -o the
// start goes on as the plain one, standard error closed for both.
TEST_P(TraceFileTest, ClosedStandardErrorIsRefusedWithoutO)
{
	std::string tool = place_trace_tool(carrier_dir() + "/trace");
	std::string loader = place_reporting_loader("bin/" + std::string(build().name));
	std::string trace = at("trace.txt");
	auto closed = [&](const std::vector<std::string> &args) {
		std::vector<std::string> argv = {"-c", "exec \"$@\" 2>&-", "sh"};
		argv.insert(argv.end(), args.begin(), args.end());
		return run(launch_in_root("/bin/sh", argv));
	};
	Outcome plain = closed({loader, "x"});
	ASSERT_EQ(plain.status, 0);
	Outcome refused = closed({tool, loader, "x"});
	EXPECT_EQ(refused.status, 2);
	EXPECT_EQ(refused.out, "");
	EXPECT_EQ(refused.err, "");
	Outcome traced = closed({tool, "-o", trace, loader, "x"});
	EXPECT_EQ(traced.status, plain.status);
	EXPECT_EQ(traced.out, plain.out);
	EXPECT_EQ(traced.err, plain.err);
	std::vector<std::string> lines = read_lines(trace);
	EXPECT_EQ(lines.empty() ? "<no trace>" : lines.front(), first_line(loader));
}

// A refusal whose quoting of its subject cannot be allocated still says
// the problem in one line, with status 2: each of zelk-trace's allocations
// fails in turn, down to the one fail() itself makes.
TEST_P(TraceFileTest, FailedAllocationInTheRefusalIsStillOneLine)
{
	std::string tool = place_trace_tool();
	std::string loader = place_reporting_loader("bin/" + std::string(build().name));
	// Into zelk-trace alone: the loader is never started here.
	const std::string failing = preload({tool_build().fail_alloc});
	const std::string missing = at("none/trace.txt");
	struct Case {
		const char *what;
		std::vector<std::string> args;
		std::string subject, problem;
	} cases[] = {
	    {"a loader that does not exist", {at("no-loader")}, at("no-loader"), "No such file or directory"},
	    {"a trace file in a missing directory", {"-o", missing, loader}, missing, "No such file or directory"},
	    {"a loader that is a directory", {at("bin")}, at("bin"), "Is a directory"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string whole = "zelk-trace: " + c.subject + ": " + c.problem + "\n";
		const std::string bare = "zelk-trace: " + c.problem + "\n";
		const std::string no_memory = "zelk-trace: Cannot allocate memory\n";
		Outcome first = run(with_tool(launch_in_root(loader), tool, c.args));
		ASSERT_EQ(first.err, whole);
		std::vector<std::string> seen;
		for (unsigned n = 1; n < 64; n++) {
			Launch launch = launch_in_root(loader, {}, {failing, "ZELK_TEST_FAIL_ALLOC=malloc:" + std::to_string(n)});
			Outcome outcome = run(with_tool(launch, tool, c.args));
			EXPECT_EQ(outcome.status, 2) << "malloc:" << n;
			EXPECT_EQ(outcome.out, "");
			EXPECT_TRUE(outcome.err == whole || outcome.err == bare || outcome.err == no_memory)
			    << "malloc:" << n << ": " << outcome.err;
			seen.push_back(outcome.err);
			if (outcome.err == whole || HasFailure())
				break;
		}
		// The refusal's own allocation is the last one made: the line
		// before the whole one names the problem alone.
		ASSERT_GE(seen.size(), 2u);
		EXPECT_EQ(seen.back(), whole);
		EXPECT_EQ(seen[seen.size() - 2], bare);
	}
}

}  // namespace
