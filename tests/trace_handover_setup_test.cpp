// SPDX-License-Identifier: MIT
// zelk-trace's side of the hand-over: the socket takes the first of its
// names that is free, and its send buffer holds the whole message however
// small the system's default.  The start traced so is the plain one.

#include <sys/resource.h>

#include "trace_tool_test.h"

namespace {

class HandoverSetupTest : public TraceToolTest {
protected:
	void SetUp() override
	{
		LoaderTest::SetUp();
		loader = place_loader("bin");
		place(build().report_entry, "bin/" + install_relative_path(build()));
	}

	// The start of program with these arguments through occupy_handover_names,
	// which first takes names of the hand-over's.
	Launch through_occupier(unsigned names, const std::string &program, std::vector<std::string> args,
				std::vector<std::string> env = {}) const
	{
		std::vector<std::string> all = {std::to_string(names), program};
		all.insert(all.end(), args.begin(), args.end());
		Launch launch = launch_in_root(ZELK_OCCUPY_HANDOVER_NAMES, all, std::move(env));
		launch.time_limit = 30;
		return launch;
	}

	// The traced start's status, output and standard error are the plain
	// one's, and its trace is whole, to the hand-over.
	void expect_traced_as_plain(const Launch &plain, const Launch &traced, const std::string &trace)
	{
		Outcome without = run(plain);
		Outcome with = run(traced);
		ASSERT_EQ(without.status, 0) << without.err;
		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(with.out, without.out);
		EXPECT_EQ(with.err, without.err);
		std::vector<std::string> lines = read_lines(trace);
		ASSERT_GE(lines.size(), 2u);
		EXPECT_EQ(lines.front(), "zelk-trace: loader " + loader + " (" + build().processor_name + ")");
		EXPECT_EQ(lines.back().rfind("zelk-trace: handed the process over to __zelk_main, ", 0), 0u) << lines.back();
	}

	std::string loader;
};
ZELK_FOR_BOTH_BUILDS(HandoverSetupTest);

// Names in use are passed over, up to the thousandth after the first;
// with that one in use too, zelk-trace gives up with one line.
TEST_P(HandoverSetupTest, NameInUseIsPassedOver)
{
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	for (unsigned names : {1u, 3u}) {
		SCOPED_TRACE(std::to_string(names) + " names in use");
		expect_traced_as_plain(through_occupier(names, loader, {}),
				       through_occupier(names, tool, {"-o", trace, loader}), trace);
	}

	RowsNotRun not_run;
	const unsigned every = 1001;
	struct rlimit files;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
	if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2048) {
		note_not_run(not_run, "every name in use",
			     "the descriptor limit is below the 2048 that 1001 sockets and zelk-trace need");
	} else {
		Launch launch = through_occupier(every, tool, {"-o", trace, loader});
		launch.open_files = 2048;
		Outcome outcome = run(launch);
		EXPECT_EQ(outcome.status, 2);
		EXPECT_EQ(outcome.err, "zelk-trace: cannot hand the trace over: Address already in use\n");
		EXPECT_EQ(outcome.out, "");
	}
	skip_if_rows_not_run(not_run);
}

// A message of a lent entry of 20000 bytes, on a system whose socket pairs
// start with the smallest send buffer.
TEST_P(HandoverSetupTest, SendBufferHoldsALargeMessage)
{
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	// The preload for each process's processor: the 64-bit zelk-trace, the
	// loader of either.
	std::vector<std::string> env = {"LD_PRELOAD=" + through_lib_token(carrier_dir() + "/small", "small_send_buffer.so",
									  build_for(32).small_send_buffer,
									  build_for(64).small_send_buffer),
					"ONLY=" + std::string(20000, 'x')};
	expect_traced_as_plain(launch_in_root(loader, {}, env), launch_in_root(tool, {"-o", trace, loader}, env),
			       trace);
}

}  // namespace
