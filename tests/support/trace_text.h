// SPDX-License-Identifier: MIT
// zelk-trace's lines as the tests read and expect them.
#pragma once

#include <string>
#include <vector>

#include "lines_of.h"

// The trace's quoting, as a reader undoes it: C escapes for the bytes that
// could break a line or be taken for quoting.
std::string trace_quoted(const std::string &text);
// Each step as the trace writes it: "zelk-trace: " and the step, quoted.
std::vector<std::string> trace_lines(const std::vector<std::string> &steps);
