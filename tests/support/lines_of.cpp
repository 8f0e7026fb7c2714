// SPDX-License-Identifier: MIT
#include "lines_of.h"

#include <sstream>

// Reads text through a string stream; a carriage return before a newline stays in its line.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}
