// SPDX-License-Identifier: MIT
// zelk-trace: the same start with and without the trace gives the same
// status, output and runtime's view, and the trace tells each step.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "loader_test.h"

namespace {

class TraceTest : public LoaderTest {
protected:
	// zelk-trace and both tracing libraries, copied where LD_PRELOAD can
	// name them, in the layout zelk-trace looks for: bin/ and lib/.
	std::string place_trace_tool()
	{
		std::string top = carrier_dir() + "/trace";
		copy_file(ZELK_TRACE_TOOL, top + "/bin/zelk-trace");
		copy_file(build_for(32).trace_library, top + "/lib/zelk-trace/i386/zelk-trace.so");
		copy_file(build_for(64).trace_library, top + "/lib/zelk-trace/x86_64/zelk-trace.so");
		return top + "/bin/zelk-trace";
	}
	// A caller's own preload, the call recorder, for both processors: the
	// 64-bit zelk-trace starts with it too.  The dynamic linker expands
	// $LIB to the library directory of each process's processor (Debian's
	// multiarch names, or lib64 and lib elsewhere).
	std::string callers_preload()
	{
		std::string dir = carrier_dir() + "/caller/";
		for (const char *lib : {"lib/x86_64-linux-gnu", "lib64"})
			copy_file(build_for(64).record_calls, dir + lib + "/record_calls.so");
		for (const char *lib : {"lib/i386-linux-gnu", "lib"})
			copy_file(build_for(32).record_calls, dir + lib + "/record_calls.so");
		return "LD_PRELOAD=" + dir + "$LIB/record_calls.so";
	}
};
ZELK_FOR_BOTH_BUILDS(TraceTest);

std::string processor_name(const Build &build)
{
	return build.bits == 32 ? "i386" : "x86-64";
}

// Each layout is started twice, plainly and through zelk-trace -o FILE: the
// status, standard output (which holds all the runtime saw) and standard
// error must be the same byte for byte, and the trace ends as it should.
TEST_P(TraceTest, TracingChangesNothingTheLoaderDoes)
{
	const std::string sub = processor_dir(build()) + "/ruvex.so";
	const std::string location = "bin/" + install_relative_path(build());
	struct Case {
		const char *what;
		std::function<std::string()> lay_out;  // returns the loader
		std::vector<std::string> env;
		bool hide_proc;
		std::string last_line;  // of the trace, without its time
		std::string reported = "";  // a key=value the runtime must report, if any
	};
	auto in_bin = [&] { return place_loader("bin"); };
	std::vector<Case> cases = {
	    {"location opens, the caller preloading a library of its own",
	     [&] { place(build().report_entry, location); return in_bin(); },
	     {"ZELKDLLPATH=" + at("path"), callers_preload(), "B=2"}, false,
	     "handed the process over to __zelk_main", "env=" + callers_preload()},
	    {"build tree fails, variable used",
	     [&] { place(build().report_entry, "path/ruvex.so"); return place_loader("tree/loader"); },
	     {"ZELKDLLPATH=:" + at("path") + "::", "LD_PRELOAD=", "A=1"}, false,
	     "handed the process over to __zelk_main", "env=LD_PRELOAD="},
	    {"wrong processor",
	     [&] {
		     place(other_processor(build()).report_entry, location);
		     place(build().report_entry, "path/" + sub);
		     return in_bin();
	     },
	     {"ZELKDLLPATH=" + at("path")}, false, "handed the process over to __zelk_main"},
	    {"unresolvable symbol",
	     [&] { place(build().unresolved_symbol, "a/" + sub); return in_bin(); },
	     {"ZELKDLLPATH=" + at("a") + ":" + at("b")}, false,
	     "nothing opened: the loader reports the last reason and exits with status 1"},
	    {"no entry",
	     [&] { place(build().no_entry, location); return in_bin(); },
	     {}, false, "the loader says so and exits with status 1"},
	    {"entry returns",
	     [&] { place(build().returning_entry, location); return in_bin(); },
	     {"LD_PRELOAD="}, false, "handed the process over to __zelk_main"},
	    {"no /proc",
	     [&] { place(build().report_entry, "path/ruvex.so"); return in_bin(); },
	     {"ZELKDLLPATH=" + at("path")}, true, "handed the process over to __zelk_main"},
	    {"no candidate formed",
	     [&] { return in_bin(); },
	     {"ZELKDLLPATH=:::"}, true, "nothing tried: the loader says so and exits with status 1"},
	    {"a runtime that acts after the hand-over",
	     [&] {
		     place(build().busy_runtime, location);
		     place(build().no_entry, location.substr(0, location.rfind('/')) + "/helper.so");
		     return in_bin();
	     },
	     {"ZELKDLLPATH=" + at("path")}, false, "handed the process over to __zelk_main",
	     "busy.origin=opened"},
	};
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string skipped;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		remove_tree(at("bin"));
		remove_tree(at("tree"));
		remove_tree(at("path"));
		remove_tree(at("a"));
		std::string loader = c.lay_out();

		Launch plain;
		plain.program = loader;
		plain.argv = {loader, "--help", "two words"};
		plain.env = c.env;
		plain.cwd = root;
		plain.hide_proc = c.hide_proc;
		Launch traced = plain;
		traced.program = tool;
		traced.argv = {tool, "-o", trace, loader, "--help", "two words"};

		Outcome without = run(plain);
		if (without.skipped) {
			skipped += std::string(" ") + c.what + ": " + without.skip_reason + ";";
			continue;
		}
		Outcome with = run(traced);
		if (!c.reported.empty()) {
			size_t eq = c.reported.find('=');
			std::vector<std::string> values =
			    report_values(parse_report(without.out), c.reported.substr(0, eq));
			EXPECT_NE(std::find(values.begin(), values.end(), c.reported.substr(eq + 1)), values.end())
			    << without.out;
		}
		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(with.out, without.out);
		EXPECT_EQ(with.err, without.err);

		std::vector<std::string> lines = read_lines(trace);
		ASSERT_GE(lines.size(), 2u);
		EXPECT_EQ(lines.front(), "zelk-trace: loader " + loader + " (" + processor_name(build()) + ")");
		std::string last = lines.back();
		EXPECT_EQ(last.substr(0, last.rfind(", ")), "zelk-trace: " + c.last_line);
		EXPECT_TRUE(std::regex_match(last, std::regex(".*, [0-9]+ us after the start"))) << last;
		for (const std::string &line : lines)
			EXPECT_EQ(line.rfind("zelk-trace: ", 0), 0u) << line;
	}
	if (!skipped.empty())
		GTEST_SKIP() << "not run:" << skipped;
}

// The steps of a search, as the trace tells them, for the start that
// prompted the tool: the right library along the variable does not open for
// a symbol it lacks, and the loader's own line names only the last
// candidate.  Without -o the trace shares standard error with the loader.
TEST_P(TraceTest, TraceNamesEveryCandidateAndWhyItFailed)
{
	std::string loader = place_loader("bin");
	std::string sub = processor_dir(build()) + "/ruvex.so";
	place(build().unresolved_symbol, "opt/a/" + sub);
	std::string tool = place_trace_tool();
	std::string location = at("bin/" + install_relative_path(build()));

	Launch launch;
	launch.program = tool;
	launch.argv = {tool, loader};
	launch.env = {"ZELKDLLPATH=" + at("opt/a") + ":" + at("opt/b")};
	launch.cwd = root;
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.status, 1);

	auto reason = [&](const std::string &path) {
		return dlerror_text(build().dlerror_of, "now", path, root);
	};
	std::string a_sub = at("opt/a/" + sub);
	std::vector<std::string> expected = {
	    "zelk-trace: loader " + loader + " (" + processor_name(build()) + ")",
	    "zelk-trace: own path: /proc/self/exe names " + loader,
	    "zelk-trace: tried " + location + ": " + reason(location),
	    "zelk-trace: ZELKDLLPATH read: " + at("opt/a") + ":" + at("opt/b"),
	    "zelk-trace: tried " + a_sub + ": " + reason(a_sub),
	    "zelk-trace: tried " + at("opt/a/ruvex.so") + ": " + reason(at("opt/a/ruvex.so")),
	    "zelk-trace: tried " + at("opt/b/" + sub) + ": " + reason(at("opt/b/" + sub)),
	    "zelk-trace: tried " + at("opt/b/ruvex.so") + ": " + reason(at("opt/b/ruvex.so")),
	};
	std::vector<std::string> lines;
	std::istringstream err(outcome.err);
	for (std::string line; std::getline(err, line);)
		lines.push_back(line);
	ASSERT_EQ(lines.size(), expected.size() + 2) << outcome.err;
	for (size_t i = 0; i < expected.size(); i++)
		EXPECT_EQ(lines[i], expected[i]);
	EXPECT_NE(lines[4].find("undefined symbol: zelk_fixture_function_nobody_defines"), std::string::npos);
	EXPECT_EQ(lines[lines.size() - 2].rfind("zelk-trace: nothing opened: ", 0), 0u);
	EXPECT_EQ(lines.back() + "\n", load_failure(at("opt/b/ruvex.so")));
}

// What zelk-trace cannot do: one line, status 2, and the loader is not
// started (its location's library, which marks itself when opened, stays
// unopened).
TEST_P(TraceTest, WhatItCannotTraceItSaysInOneLine)
{
	std::string loader = place_loader("bin");
	std::string mark_library = at("bin/" + install_relative_path(build()));
	copy_file(build().mark_opened, mark_library);
	std::string tool = place_trace_tool();
	std::string bare_tool = at("bare/bin/zelk-trace");
	copy_file(ZELK_TRACE_TOOL, bare_tool);
	std::ofstream(at("text")) << "#!/bin/sh\necho not a loader\n";
	chmod(at("text").c_str(), 0755);
	// An ELF header for a 64-bit Arm executable.
	std::string arm("\177ELF\2\1\1\0\0\0\0\0\0\0\0\0\3\0\267\0", 20);
	std::ofstream(at("arm"), std::ios::binary) << arm << std::string(64, '\0');
	chmod(at("arm").c_str(), 0755);

	struct Case {
		const char *what;
		std::string tool;
		std::vector<std::string> args;
		std::string line;
	};
	std::vector<Case> cases = {
	    {"no loader", tool, {}, "zelk-trace: usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]"},
	    {"unknown option", tool, {"-x", loader}, "zelk-trace: usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]"},
	    {"missing file", tool, {at("none")}, "zelk-trace: " + at("none") + ": No such file or directory"},
	    {"not on PATH", tool, {"zelk-no-such-loader"}, "zelk-trace: zelk-no-such-loader: not found on PATH"},
	    {"a script", tool, {at("text")}, "zelk-trace: " + at("text") + ": not an i386 or x86-64 executable"},
	    {"another processor", tool, {at("arm")}, "zelk-trace: " + at("arm") + ": not an i386 or x86-64 executable"},
	    {"no tracing library", bare_tool, {loader},
	     "zelk-trace: " + loader + ": no tracing library for " + processor_name(build()) + ": " +
		 at("bare/bin/../lib/zelk-trace/" + std::string(build().bits == 32 ? "i386" : "x86_64") +
		    "/zelk-trace.so") + ": No such file or directory"},
	    {"unwritable trace file", tool, {"-o", at("no/such/dir/trace"), loader},
	     "zelk-trace: " + at("no/such/dir/trace") + ": No such file or directory"},
	};
	if (geteuid() == 0) {
		// Setuid to another user than the caller: a secure-execution start.
		std::string setuid = at("setuid/bin/") + build().name;
		copy_file(build().loader, setuid);
		copy_file(build().mark_opened, at("setuid/bin/" + install_relative_path(build())));
		EXPECT_EQ(chown(setuid.c_str(), 65534, 65534), 0);
		EXPECT_EQ(chmod(setuid.c_str(), 04755), 0);
		cases.push_back({"setuid", tool, {setuid},
				 "zelk-trace: " + setuid + ": starts with privileges (setuid), where nothing can be preloaded"});
	}
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Launch launch;
		launch.program = c.tool;
		launch.argv = {c.tool};
		launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
		launch.env = {"PATH=" + at("bin")};
		launch.cwd = root;
		Outcome outcome = run(launch);
		EXPECT_EQ(outcome.status, 2);
		EXPECT_EQ(outcome.err, c.line + "\n");
		EXPECT_EQ(outcome.out, "");
		EXPECT_NE(access((mark_library + ".opened").c_str(), F_OK), 0);
	}
}

// A loader named on PATH is found as a shell finds it, and starts with
// argv[0] as given.
TEST_P(TraceTest, LoaderIsFoundOnPath)
{
	std::string loader = place_loader("bin");
	place(build().report_entry, "bin/" + install_relative_path(build()));
	std::string tool = place_trace_tool();
	Launch launch;
	launch.program = tool;
	launch.argv = {tool, "-o", at("trace.txt"), build().name, "x"};
	launch.env = {"PATH=" + at("empty") + ":" + at("bin")};
	launch.cwd = root;
	Outcome outcome = run(launch);
	EXPECT_EQ(loaded_library(outcome), at("bin/" + install_relative_path(build())));
	EXPECT_EQ(report_values(parse_report(outcome.out), "arg"),
		  (std::vector<std::string>{build().name, "x"}));
	EXPECT_EQ(report_values(parse_report(outcome.out), "env"),
		  (std::vector<std::string>{"PATH=" + at("empty") + ":" + at("bin")}));
	EXPECT_EQ(read_lines(at("trace.txt")).front(),
		  "zelk-trace: loader " + loader + " (" + processor_name(build()) + ")");
}

}  // namespace
