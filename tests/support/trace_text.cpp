// SPDX-License-Identifier: MIT
// zelk-trace's lines as the tests read and expect them.
#include "trace_text.h"

#include <stdio.h>

// Quotes a step byte by byte; trace_lines() adds its prefix after quoting, so the prefix itself is
// never escaped.
std::string trace_quoted(const std::string &text)
{
	std::string out;
	for (char ch : text) {
		// As unsigned, bytes from 0x80 up cannot compare below 0x20, so UTF-8 text passes
		// unchanged.
		unsigned char c = static_cast<unsigned char>(ch);
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else if (c == '\t')
			out += "\\t";
		else if (c == '\r')
			out += "\\r";
		else if (c < 0x20 || c == 0x7f) {
			char octal[8];
			// Three digits keep a following digit apart: byte 0x1b before "7" gives "\0337".
			snprintf(octal, sizeof octal, "\\%03o", c);
			out += octal;
		} else
			out += static_cast<char>(c);
	}
	return out;
}

std::vector<std::string> trace_lines(const std::vector<std::string> &steps)
{
	std::vector<std::string> lines;
	for (const std::string &step : steps)
		lines.push_back("zelk-trace: " + trace_quoted(step));
	return lines;
}
