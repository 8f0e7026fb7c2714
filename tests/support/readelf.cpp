// SPDX-License-Identifier: MIT
#include "readelf.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include "launch.h"
#include "lines_of.h"

// Runs readelf through the shell and picks fields out of the text it prints. The queries start
// readelf afresh on every call, split its output with lines_of() and keep the lines shaped like
// the rows they want, so headings and blank lines drop out. A failing readelf throws from
// command_output(), so an empty result means that no line matched.
std::string readelf(const std::string &options, const std::string &file)
{
	return command_output("readelf -W " + options + " '" + file + "'");
}

static std::vector<std::string> words(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> out;
	for (std::string word; in >> word;)
		out.push_back(word);
	return out;
}

// A row reads: "Num:" value size type bind visibility section name.
std::vector<ElfSymbol> elf_symbols(const std::string &options, const std::string &file)
{
	std::vector<ElfSymbol> out;
	for (const std::string &line : lines_of(readelf(options, file))) {
		std::vector<std::string> w = words(line);
		// The null symbol's row has no name, hence only seven words, and is dropped here. The
		// heading needs a test of its own, since "Num:" ends in a colon as row numbers do.
		if (w.size() < 8 || w[0].back() != ':' || w[0] == "Num:")
			continue;
		out.push_back({w[2], w[3], w[4], w[5], w[6], w[7]});
	}
	return out;
}

std::vector<std::string> dynamic_entries(const std::string &file, const std::string &tag)
{
	std::vector<std::string> out;
	// The parentheses make the tag match whole: "FLAGS" does not find "(FLAGS_1)".
	for (const std::string &line : lines_of(readelf("-d", file)))
		if (line.find("(" + tag + ")") != std::string::npos)
			out.push_back(line.substr(line.find(')') + 1));
	return out;
}

// An entry reads: "Shared library: [name]".
std::vector<std::string> needed_libraries(const std::string &file)
{
	std::vector<std::string> names;
	for (const std::string &entry : dynamic_entries(file, "NEEDED")) {
		size_t open = entry.find('['), close = entry.rfind(']');
		// An entry without brackets still yields an element, so the result has one for each NEEDED
		// entry.
		names.push_back(open == std::string::npos || close == std::string::npos
					? "(unreadable: " + entry + ")"
					: entry.substr(open + 1, close - open - 1));
	}
	return names;
}

std::string header_field(const std::string &file, const std::string &field)
{
	for (std::string line : lines_of(readelf("-h", file))) {
		// With the indent gone the field must start the line, so "Version" does not match "ABI
		// Version:".
		line.erase(0, line.find_first_not_of(' '));
		if (line.rfind(field + ":", 0) != 0)
			continue;
		std::string value = line.substr(field.size() + 1);
		return value.substr(value.find_first_not_of(' '));
	}
	return "";
}

// A row reads: "[index] name type ...", the null section's name empty.
static const std::regex section_row("\\s*\\[\\s*([0-9]+)\\]\\s+(\\S+)\\s+.*");

std::string section_name(const std::string &file, const std::string &index)
{
	std::smatch match;
	// Section 0 has no name, so the pattern captures its type, "NULL", instead; that is why "0"
	// gives "". An index that is no number, such as "UND", matches no row.
	for (const std::string &line : lines_of(readelf("-S", file)))
		if (std::regex_match(line, match, section_row) && match[1] == index)
			return index == "0" ? "" : match[2].str();
	return "";
}

std::vector<std::string> section_names(const std::string &file)
{
	std::vector<std::string> names;
	std::smatch match;
	for (const std::string &line : lines_of(readelf("-S", file)))
		if (std::regex_match(line, match, section_row) && match[1] != "0")
			names.push_back(match[2]);
	return names;
}

bool has_section(const std::string &file, const std::string &name)
{
	std::vector<std::string> names = section_names(file);
	return std::find(names.begin(), names.end(), name) != names.end();
}

// A row reads: type offset address address size size flags... alignment,
// the flags one to three words.
std::vector<ElfSegment> elf_segments(const std::string &file)
{
	// In "LOAD 0x000000 0x1000 0x1000 0x0628 0x0628 R E 0x1000" the repeated group takes both
	// addresses and both sizes, leaving "R E" as the third match.
	static const std::regex row("\\s*(\\S+)\\s+0x[0-9a-f]+\\s+(0x[0-9a-f]+\\s+){4}(.*\\S)\\s+0x[0-9a-f]+");
	std::vector<ElfSegment> out;
	std::smatch match;
	for (const std::string &line : lines_of(readelf("-l", file)))
		if (std::regex_match(line, match, row))
			out.push_back({match[1], match[3]});
	return out;
}

std::string build_id(const std::string &file)
{
	const std::string mark = "Build ID: ";
	for (const std::string &line : lines_of(readelf("-n", file))) {
		size_t at = line.find(mark);
		if (at != std::string::npos)
			return line.substr(at + mark.size());
	}
	return "";
}
