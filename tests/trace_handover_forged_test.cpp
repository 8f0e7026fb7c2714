// SPDX-License-Identifier: MIT
// The tracing library takes only the hand-over zelk-trace makes: a socket
// of the abstract name, holding a whole message with the trace descriptor.
// Each forged one ends the start with the library's one line and status 2,
// or is passed over.  These starts are not run under valgrind: its
// memcheck replaces only part of the C library that the dynamic linker
// loads into the tracing library's namespace, so that library's blocks
// reach a free() that never made them.

#include "loader_test.h"

namespace {

class ForgedHandoverTest : public LoaderTest {
protected:
	// The tracing library where LD_AUDIT can name it.
	std::string audit_library()
	{
		std::string copy = carrier_dir() + "/zelk-trace.so";
		copy_file(build().trace_library, copy);
		return copy;
	}
};
ZELK_FOR_BOTH_BUILDS(ForgedHandoverTest);

enum Ending {
	TRACED,   // the start traced, the lent entry given back
	REFUSED,  // the library's line and status 2, before any of the loader's code
	IGNORED,  // not a hand-over: the start goes on untraced
};

TEST_P(ForgedHandoverTest, OnlyAWholeHandoverIsTaken)
{
	std::string loader = place_loader("bin");
	place(build().report_entry, "bin/" + install_relative_path(build()));
	std::string library = audit_library();
	std::string trace = at("trace.txt");
	// Long enough to hold the LD_AUDIT entry, short enough that the
	// dynamic linker reads all of that entry.
	const std::string lent = "LENT=" + std::string(std::string("LD_AUDIT=").size() + library.size() + 10 - 5, 'a');
	const std::string audit_entry = "LD_AUDIT=" + library;

	struct Case {
		const char *forgery;
		Ending ending;
		std::string given_back = "";  // the entry the runtime sees in the lent one's place; "": the lent one
	};
	const std::vector<Case> cases = {
	    {"sound", TRACED},
	    {"in_place", TRACED},
	    // Not in place after all: the entry goes back whole, by itself.
	    {"in_place_longer", TRACED, lent + "x"},
	    {"in_place_shorter", TRACED, lent.substr(0, lent.size() - 1)},
	    {"descriptor_0", TRACED},
	    {"path_name", IGNORED, audit_entry},
	    {"magic", REFUSED},
	    {"short", REFUSED},
	    {"size_over", REFUSED},
	    {"size_under", REFUSED},
	    {"wrapping_sizes", REFUSED},
	    {"zero_size", REFUSED},
	    {"unterminated", REFUSED},
	    {"no_descriptor", REFUSED},
	    {"slot_past_end", REFUSED},
	    {"slot_not_audit", REFUSED},
	    {"appended_not_last", REFUSED},
	};
	const std::string processor = build().bits == 32 ? "i386" : "x86-64";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.forgery);
		remove_tree(at("Xzelk-trace"));
		Launch launch = launch_in_root(ZELK_FORGE_HANDOVER, {c.forgery, trace, loader, loader},
					       {"A=1", lent, "B=2", "ZELK_TEST_AUDIT=" + library});
		Outcome outcome = run(launch);
		std::vector<std::string> lines = read_lines(trace);
		if (c.ending == REFUSED) {
			EXPECT_EQ(outcome.status, 2);
			EXPECT_EQ(outcome.err, "zelk-trace: the trace could not be handed over to the loader\n");
			EXPECT_EQ(outcome.out, "");
			EXPECT_EQ(lines, std::vector<std::string>{});
			continue;
		}
		ASSERT_EQ(outcome.status, 0) << outcome.err;
		EXPECT_EQ(outcome.err, "");
		EXPECT_EQ(report_values(parse_report(outcome.out), "env"), (std::vector<std::string>{"A=1", c.given_back.empty() ? lent : c.given_back, "B=2"}));
		if (c.ending == IGNORED) {
			EXPECT_EQ(lines, std::vector<std::string>{});
			continue;
		}
		ASSERT_GE(lines.size(), 2u);
		EXPECT_EQ(lines.front(), "zelk-trace: loader " + loader + " (" + processor + ")");
		EXPECT_EQ(lines.back().rfind("zelk-trace: handed the process over to __zelk_main, ", 0), 0u)
		    << lines.back();
	}
}

}  // namespace
