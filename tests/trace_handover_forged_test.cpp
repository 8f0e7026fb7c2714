// SPDX-License-Identifier: MIT
// The tracing library takes only the hand-over zelk-trace makes: a socket
// of the abstract name, holding a whole message with the trace descriptor.
// Each forged one ends the start with the library's one line and status 2,
// or is passed over.  Each is taken twice: by the library that LD_AUDIT
// puts into the loader, and by the library's sources built into a program
// of their own, under memcheck, which finds any read beyond the message.
// (memcheck cannot watch the library in its own namespace: it replaces only
// part of the second C library there, whose free() then gets blocks it
// never made.)

#include <unistd.h>

#include <algorithm>

#include "loader_test.h"
#include "memcheck_unavailable.h"
#include "rows_not_run.h"
#include "trace_text.h"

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
	const std::string processor = build().processor_name;
	// Debian's valgrind is a script, whose shell would reorder the
	// environment that the message's slot counts.
	std::string valgrind = ZELK_VALGRIND;
	if (access((valgrind + ".bin").c_str(), X_OK) == 0)
		valgrind += ".bin";
	// The parts run only where memcheck can start this processor's programs.
	const std::string no_memcheck = memcheck_unavailable(build());
	RowsNotRun not_run;
	if (!no_memcheck.empty())
		note_not_run(not_run, "the library's parts, under memcheck", no_memcheck);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.forgery);
		for (bool parts : {false, true}) {
			if (parts && !no_memcheck.empty())
				continue;
			SCOPED_TRACE(parts ? "the library's parts, under memcheck" : "the loader");
			remove_tree(at("Xzelk-trace"));
			std::vector<std::string> args = {c.forgery, trace, loader, loader};
			std::vector<std::string> env = {"A=1", lent, "B=2", "ZELK_TEST_AUDIT=" + library};
			if (parts) {
				// A word read partly beyond the message is an error,
				// not bytes left undefined.
				args = {c.forgery, trace, loader, valgrind, "-q", "--error-exitcode=99", "--partial-loads-ok=no",
					"--leak-check=full",
					"--show-leak-kinds=definite,indirect,possible",
					"--errors-for-leak-kinds=definite,indirect,possible", build().tracing_library_parts, "take"};
				env.pop_back();
			}
			Outcome outcome = run(launch_in_root(ZELK_FORGE_HANDOVER, args, env));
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
			std::vector<std::string> seen =
			    parts ? lines_of(outcome.out) : report_values(parse_report(outcome.out), "env");
			// memcheck's own entries follow the caller's.
			if (parts)
				seen.resize(std::min<size_t>(seen.size(), 3));
			std::string given_back = c.given_back.empty() ? lent : c.given_back;
			if (parts && c.ending == IGNORED)
				given_back = "LD_AUDIT=";
			EXPECT_EQ(seen, (std::vector<std::string>{"A=1", given_back, "B=2"}));
			if (c.ending == IGNORED) {
				EXPECT_EQ(lines, std::vector<std::string>{});
				continue;
			}
			ASSERT_GE(lines.size(), 1u);
			EXPECT_EQ(lines.front(), "zelk-trace: loader " + loader + " (" + processor + ")");
			if (parts) {
				EXPECT_EQ(lines.size(), 1u);
				continue;
			}
			EXPECT_EQ(lines.back().rfind("zelk-trace: handed the process over to __zelk_main, ", 0), 0u)
			    << lines.back();
		}
	}
	skip_if_rows_not_run(not_run);
}

}  // namespace
