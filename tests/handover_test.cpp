// SPDX-License-Identifier: MIT
// What the runtime's entry receives, and how the loader ends when it cannot
// hand over.

#include <regex>

#include "loader_test.h"

namespace {

using HandoverTest = LoaderTest;
ZELK_FOR_BOTH_BUILDS(HandoverTest);

// Command line and environment reach the entry exactly as the loader got
// them: nothing interpreted, removed, added or reordered.  ZELKDLLPATH has
// several elements and empty ones, so the search must split a copy of it.
TEST_P(HandoverTest, EntryReceivesCommandLineAndEnvironmentUnchanged)
{
	std::string loader = place_loader("bin");
	place(build().report_entry, "path/ruvex.so");
	std::vector<std::string> args = {
	    "--help", "", "-", "two words", "\xff\xfe not UTF-8", "line\nbreak", "--", "-v"};
	std::vector<std::string> env = {
	    "PATH=/usr/bin:/bin", "ZELKDLLPATH=:" + at("none") + "::" + at("path") + "::", "EMPTY=",
	    "BYTES=\xff\x80", "NO_EQUALS_SIGN", "TWICE=1", "TWICE=2"};

	Outcome outcome = start(loader, env, args);
	ASSERT_EQ(outcome.status, 0) << outcome.err;
	EXPECT_EQ(outcome.err, "");
	Report report = parse_report(outcome.out);
	std::vector<std::string> argv = {loader};
	argv.insert(argv.end(), args.begin(), args.end());
	EXPECT_EQ(report_value(report, "argc"), std::to_string(argv.size()));
	EXPECT_EQ(report_values(report, "arg"), argv);
	EXPECT_TRUE(report_values(report, "argv_end").empty());
	EXPECT_EQ(report_values(report, "env"), env);
}

// The environment is read at the hand-over, after the library's own
// constructors ran.
TEST_P(HandoverTest, EntrySeesEnvironmentChangedByLibraryConstructor)
{
	std::string loader = place_loader("bin");
	place(build().report_entry_env, "bin/" + install_relative_path(build()));

	Outcome outcome = start(loader, {"A=1", "ZELK_REMOVED_BY_CONSTRUCTOR=x", "B=2"});
	ASSERT_EQ(outcome.status, 0) << outcome.err;
	EXPECT_EQ(report_values(parse_report(outcome.out), "env"),
		  (std::vector<std::string>{"A=1", "B=2", "ZELK_SET_BY_CONSTRUCTOR=yes"}));
}

TEST_P(HandoverTest, PreloadInfoIsFoundZeroAndWritable)
{
	std::string loader = place_loader("bin");
	place(build().report_entry, "bin/" + install_relative_path(build()));

	Outcome outcome = start(loader);
	ASSERT_EQ(outcome.status, 0) << outcome.err;
	Report report = parse_report(outcome.out);
	EXPECT_EQ(report_value(report, "preload.value"), "0");
	EXPECT_EQ(report_value(report, "preload.writable"), "yes");
	EXPECT_EQ(report_value(report, "preload.size"), std::to_string(build().bits / 8));
	EXPECT_EQ(report_value(report, "preload.beside_main"), "yes");
}

// The three ways out that do not hand over: one exact line, status 1, and
// the thread detached only when nothing could be loaded.
TEST_P(HandoverTest, FailuresEndWithOneLineAndStatusOne)
{
	std::string loader = place_loader("bin");
	std::string library = at("bin/" + install_relative_path(build()));

	struct Case {
		const char *what;
		const char *library;  // null: none
		bool detaches;
	} cases[] = {
	    {"no library", nullptr, true},
	    {"no entry", build().no_entry, false},
	    {"entry returns", build().returning_entry, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(call_log().c_str());
		unlink(library.c_str());
		if (c.library != nullptr)
			copy_file(c.library, library);

		Outcome outcome = start_recorded(loader);
		EXPECT_EQ(outcome.status, 1);
		EXPECT_EQ(outcome.err, c.library == nullptr ? load_failure(library) : ENTRY_MISSING);
		// Through exit(), and for a load failure only after the detach.
		std::vector<std::string> calls = read_lines(call_log());
		ASSERT_FALSE(calls.empty());
		EXPECT_EQ(calls.back(), "exit handlers ran");
		EXPECT_EQ(recorded("pthread_detach self"), c.detaches);
		if (c.detaches) {
			EXPECT_EQ(calls[calls.size() - 2], "pthread_detach self");
		}
		// Nothing of the runtime ran except the returning entry.
		if (c.library != build().returning_entry) {
			EXPECT_EQ(outcome.out, "");
		}
	}
}

// After an entry returns, the loader leaves through exit(): the runtime's
// exit handlers run and its buffered output is flushed.
TEST_P(HandoverTest, ReturnedEntryLeavesThroughExit)
{
	std::string loader = place_loader("bin");
	place(build().returning_entry, "bin/" + install_relative_path(build()));

	Outcome outcome = start(loader);
	EXPECT_EQ(outcome.status, 1);
	EXPECT_EQ(outcome.out, "entered\nexit handler ran\n");
	EXPECT_EQ(outcome.err, ENTRY_MISSING);
}

// The sample runtime shipped for runtime writers works through the loader.
TEST_P(HandoverTest, SampleRuntimeTakesOver)
{
	std::string loader = place_loader("bin");
	std::string library = at("bin/" + install_relative_path(build()));
	copy_file(build().sample_runtime, library);

	Outcome outcome = start(loader, {"GREETING=hello"}, {"hello", "--help"});
	EXPECT_EQ(outcome.status, 0);
	EXPECT_EQ(outcome.err, "");
	const char *processor = build().processor_name;
	std::string expected = std::string("ruvex sample runtime (") + processor +
			       ") has the process\n"
			       "  argc: 3\n"
			       "  argv[0]: " + loader + "\n"
			       "  argv[1]: hello\n"
			       "  argv[2]: --help\n"
			       "  environment entries: 1\n"
			       "  ZELKDLLPATH: (not set)\n"
			       "  opened as: " + library + "\n";
	EXPECT_EQ(outcome.out.substr(0, expected.size()), expected);
	EXPECT_TRUE(std::regex_match(outcome.out.substr(expected.size()),
				     std::regex("  zelk_main_preload_info: at 0x[0-9a-f]+, holding \\(nil\\)\n")))
	    << outcome.out;
}

}  // namespace
