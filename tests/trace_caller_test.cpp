// SPDX-License-Identifier: MIT
// zelk-trace and what its caller leaves it: every line whole, whatever the
// descriptor it goes to makes of a write (one that would block, one a
// caller's signal interrupts); no job control of the trace's own; and the
// caller's preloads act on the loader as without the trace, whatever they
// make of zelk-trace's own process.

#include <unistd.h>

#include "trace_tool_test.h"
#include "trace_text.h"

namespace {

class TraceCallerTest : public TraceToolTest {
protected:
	// "LD_PRELOAD=" the fixture at member for both processors, where $LIB
	// leads each process.
	std::string callers_preload(const char *Build::*member, const std::string &file)
	{
		return for_each_processor("LD_PRELOAD", "caller", member, file);
	}
	// A loader whose search fails along many elements of ZELKDLLPATH
	// before the last opens the reporting runtime: a trace of some 500
	// lines.  Returns the loader; the environment in *env.
	std::string place_long_search(std::vector<std::string> *env)
	{
		std::string value;
		for (int i = 0; i < 120; i++)
			value += at("missing/" + std::to_string(i)) + ":";
		place(build().report_entry, "last/ruvex.so");
		env->push_back("ZELKDLLPATH=" + value + at("last"));
		return place_loader("bin");
	}
	// The trace as -o writes it into a file, for this start.
	std::vector<std::string> trace_in_file(const std::string &tool, const std::string &loader,
					       const std::vector<std::string> &env)
	{
		std::string file = at("trace.txt");
		unlink(file.c_str());
		run(launch_in_root(tool, {"-o", file, loader, "x"}, env));
		return without_time(read_lines(file));
	}
	// The lines, the last without its time, which is each start's own.
	static std::vector<std::string> without_time(std::vector<std::string> lines)
	{
		if (!lines.empty())
			lines.back() = lines.back().substr(0, lines.back().rfind(", "));
		return lines;
	}
	static Launch started_with(Launch launch, const std::string &state)
	{
		launch.argv.insert(launch.argv.begin(), {"start_with", state});
		launch.program = ZELK_START_WITH;
		return launch;
	}
};
ZELK_FOR_BOTH_BUILDS(TraceCallerTest);

// A trace that goes to a pipe read slowly is written whole: a write that
// would block (standard error left non-blocking, as an event loop's parent
// leaves it, also when -o shares its descriptor) waits until it can go on,
// and one that a caller's signal handler without SA_RESTART interrupts goes
// on.  The trace is the one -o writes into a file, every line.
TEST_P(TraceCallerTest, EveryLineIsWrittenWhole)
{
	std::string tool = place_trace_tool();
	std::vector<std::string> env;
	std::string loader = place_long_search(&env);
	const std::string interrupting = callers_preload(&Build::interrupt_writes, "interrupt_writes.so");
	struct Case {
		const char *what;
		std::string state;  // start_with's
		bool dev_stderr;    // -o /dev/stderr, not the trace's default
		bool interrupted;   // the caller's handler interrupts blocked writes
	} cases[] = {
	    {"standard error a non-blocking pipe", "slow_stderr,nonblocking", false, false},
	    {"-o /dev/stderr, a non-blocking pipe", "slow_stderr,nonblocking", true, false},
	    {"writes interrupted by a handler without SA_RESTART", "slow_stderr", false, true},
	    {"-o /dev/stderr, writes interrupted", "slow_stderr", true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> case_env = env;
		if (c.interrupted)
			case_env.push_back(interrupting);
		std::vector<std::string> expected = trace_in_file(tool, loader, case_env);
		ASSERT_GT(expected.size(), 480u);
		Outcome without = start(loader, case_env, {"x"});
		std::vector<std::string> args = {loader, "x"};
		if (c.dev_stderr)
			args.insert(args.begin(), {"-o", "/dev/stderr"});
		Outcome with = run(started_with(launch_in_root(tool, args, case_env), c.state));
		EXPECT_EQ(without.status, 0) << without.err;
		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(report_value(parse_report(with.out), "library"), at("last/ruvex.so"));
		EXPECT_EQ(without_time(lines_of(with.err)), expected);
	}
}

// As a background job of a terminal set to tostop, a start runs to its end
// with the trace as without it: the trace's writes to the terminal do not
// stop the job (SIGTTOU), and the trace is whole.
TEST_P(TraceCallerTest, BackgroundJobOfATerminalIsNotStoppedByTheTrace)
{
	std::string tool = place_trace_tool();
	std::string library = at("bin/" + install_relative_path(build()));
	place(build().report_entry, "bin/" + install_relative_path(build()));
	std::string loader = place_loader("bin");
	std::vector<std::string> expected = trace_in_file(tool, loader, {});
	Outcome without = run(started_with(launch_in_root(loader, {"x"}), "background_tty"));
	if (without.status == 126)
		GTEST_SKIP() << "no terminal to be had here: " << without.err;
	Outcome with = run(started_with(launch_in_root(tool, {loader, "x"}), "background_tty"));
	EXPECT_EQ(without.status, 0) << without.err;
	EXPECT_EQ(without.err, "");
	EXPECT_EQ(with.status, without.status) << "128 + SIGTTOU (150): stopped";
	EXPECT_EQ(report_value(parse_report(with.out), "library"), library);
	EXPECT_EQ(without_time(lines_of(with.err)), expected);
}

// The loader gets the environment zelk-trace was given, whatever the
// caller's preloads make of zelk-trace's own: one that takes LD_PRELOAD out
// in its constructor still runs in the loader, and one that wraps execve
// and puts a variable first does not do so twice.  The runtime sees what it
// sees without the trace, and the trace is the one without any preload.
// What stays different is zelk-trace's own start: the dynamic linker warns
// of a missing preload for it as well.
TEST_P(TraceCallerTest, CallersPreloadsActOnTheLoaderAsWithoutTheTrace)
{
	std::string tool = place_trace_tool();
	place(build().report_entry, "bin/" + install_relative_path(build()));
	std::string loader = place_loader("bin");
	const std::vector<std::string> expected = trace_in_file(tool, loader, {});
	const std::string missing = carrier_dir() + "/none.so";
	const std::string warning = "ERROR: ld.so: object '" + missing +
				    "' from LD_PRELOAD cannot be preloaded (cannot open shared object file): ignored.\n";
	struct Case {
		const char *what;
		std::string preload;
		std::string err;        // the plain start's standard error
		std::string traced_err;  // the traced start's
	} cases[] = {
	    {"a preload that takes LD_PRELOAD out in its constructor",
	     callers_preload(&Build::unset_preload, "unset_preload.so"), "steer_start: in the loader\n",
	     "steer_start: in the loader\n"},
	    {"a preload that wraps execve and puts a variable first",
	     callers_preload(&Build::prepend_env, "prepend_env.so"), "", ""},
	    {"a preload that is missing", "LD_PRELOAD=" + missing, warning, warning + warning},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::vector<std::string> env = {c.preload, "A=1", "ZELK_TEST_LONG=" + std::string(150, 'l')};
		Outcome without = start(loader, env, {"x"});
		std::string file = at("trace.txt");
		unlink(file.c_str());
		Outcome with = run(launch_in_root(tool, {"-o", file, loader, "x"}, env));
		EXPECT_EQ(without.status, 0);
		EXPECT_EQ(report_value(parse_report(without.out), "library"), at("bin/" + install_relative_path(build())));
		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(with.out, without.out);
		EXPECT_EQ(without.err, c.err);
		EXPECT_EQ(with.err, c.traced_err);
		EXPECT_EQ(without_time(read_lines(file)), expected);
	}
}

// A caller's malloc wrapper sees, traced, the allocations of the dynamic
// linker's dlerror for each reason the trace takes (those of every failed
// candidate but one the loader itself reads last), as many as dlerror
// makes for that reason, and, where the loader hands over, one allocation
// fewer of the dynamic linker's own.  Nothing else changes the count.
TEST_P(TraceCallerTest, CallersMallocCountsTheTracesDlerrorCalls)
{
	std::string tool = place_trace_tool();
	std::string loader = place_loader("bin");
	const std::string location = "bin/" + install_relative_path(build());
	const std::string log = at("allocs.txt");
	const std::string counting = callers_preload(&Build::count_allocs, "count_allocs.so");
	struct Case {
		const char *what;
		bool at_location;  // the runtime lies where the loader looks first
		std::vector<std::string> search_path;  // ZELKDLLPATH's elements, in the layout
		int failed;     // candidates that fail
		int status;     // 0: handed over; 1: the loader's message
	} cases[] = {
	    {"the first candidate opens", true, {}, 0, 0},
	    {"two fail, the third opens", false, {"path"}, 2, 0},
	    {"four fail, the fifth opens", false, {"none", "path"}, 4, 0},
	    {"six fail, the seventh opens", false, {"none", "none2", "path"}, 6, 0},
	    {"all three fail", false, {"none"}, 3, 1},
	    {"all five fail", false, {"none", "none2"}, 5, 1},
	    {"all seven fail", false, {"none", "none2", "none3"}, 7, 1},
	};
	place(build().report_entry, "path/ruvex.so");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(at(location).c_str());
		if (c.at_location)
			place(build().report_entry, location);
		std::vector<std::string> env = {counting, "ZELK_TEST_ALLOC_LOG=" + log, "A=1"};
		std::string value;
		for (const std::string &dir : c.search_path)
			value += (value.empty() ? "" : ":") + at(dir);
		if (!value.empty())
			env.push_back("ZELKDLLPATH=" + value);
		unlink(log.c_str());
		Outcome without = start(loader, env, {"x"});
		std::string plain_count = read_file(log);
		unlink(log.c_str());
		Outcome with = run(launch_in_root(tool, {"-o", at("trace.txt"), loader, "x"}, env));
		std::string traced_count = read_file(log);
		EXPECT_EQ(without.status, c.status) << without.err;
		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(with.err, without.err);
		ASSERT_FALSE(plain_count.empty());
		ASSERT_FALSE(traced_count.empty());
		// The candidates that failed, in order, and what dlerror
		// allocates for the reasons of those the trace takes.
		std::vector<std::string> failed = {at(location)};
		for (const std::string &dir : c.search_path)
			for (const std::string &candidate : {processor_dir(build()) + "/ruvex.so", std::string("ruvex.so")})
				if (dir != "path" || candidate != "ruvex.so")
					failed.push_back(at(dir + "/" + candidate));
		if (c.at_location)
			failed.clear();
		ASSERT_EQ(failed.size(), static_cast<size_t>(c.failed));
		if (c.status == 1)
			failed.pop_back();
		long by_dlerror = 0;
		if (!failed.empty()) {
			Launch count = launch_in_root(build().dlerror_allocs, failed);
			for (const std::string &n : lines_of(run(count).out))
				by_dlerror += std::stol(n);
		}
		EXPECT_EQ(std::stol(traced_count) - std::stol(plain_count), by_dlerror - (c.status == 0 ? 1 : 0))
		    << plain_count << " plainly, " << traced_count << " traced";
	}
}

}  // namespace
