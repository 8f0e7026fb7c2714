// SPDX-License-Identifier: MIT
// Text split into lines.
#pragma once

#include <string>
#include <vector>

// The lines of text, without their newlines; a last line without one
// counts, an empty text has none.
std::vector<std::string> lines_of(const std::string &text);
