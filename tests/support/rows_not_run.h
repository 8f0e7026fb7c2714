// SPDX-License-Identifier: MIT
// Rows of a table that cannot run on this machine: the test runs every
// other row, then skips, naming each of these and why.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "launch.h"

struct RowsNotRun {
	std::string rows;  // " what: why;" for each
};

inline void note_not_run(RowsNotRun &not_run, const std::string &what, const std::string &why)
{
	not_run.rows += " " + what + ": " + why + ";";
}

// Whether outcome's start could not be made here (its mounts were
// refused); notes its row if so.
inline bool not_run_here(RowsNotRun &not_run, const std::string &what, const Outcome &outcome)
{
	if (outcome.skipped)
		note_not_run(not_run, what, outcome.skip_reason);
	return outcome.skipped;
}

// Marks the test skipped where a row did not run; the last call of a test.
inline void skip_if_rows_not_run(const RowsNotRun &not_run)
{
	if (!not_run.rows.empty())
		GTEST_SKIP() << "not run:" << not_run.rows;
}
