// SPDX-License-Identifier: MIT
// ELF files as readelf shows them (always -W: one line per row, names
// whole), parsed once for every test that looks inside a built file.
#pragma once

#include <string>
#include <vector>

// What readelf -W options file prints; it must succeed.
std::string readelf(const std::string &options, const std::string &file);

// One row of a symbol table ("--dyn-syms" or "-s"); name is the first word
// of readelf's, with its version after "@" if it has one.
struct ElfSymbol {
	std::string size, type, bind, visibility, section, name;
};
std::vector<ElfSymbol> elf_symbols(const std::string &options, const std::string &file);

// The values of the dynamic section's entries of tag ("NEEDED", "FLAGS",
// ...), each as readelf writes it after the tag.
std::vector<std::string> dynamic_entries(const std::string &file, const std::string &tag);
// The libraries a file needs, by name, in its order.
std::vector<std::string> needed_libraries(const std::string &file);

// A field of the ELF header ("Type", "Class", "Machine"), or "".
std::string header_field(const std::string &file, const std::string &field);

// The name of the section numbered index, or "".
std::string section_name(const std::string &file, const std::string &index);
// The names of all sections, in order.
std::vector<std::string> section_names(const std::string &file);
bool has_section(const std::string &file, const std::string &name);

// One program header: its type ("LOAD", "GNU_STACK", ...) and flags ("R E").
struct ElfSegment {
	std::string type, flags;
};
std::vector<ElfSegment> elf_segments(const std::string &file);

// The build ID note, in hex, or "" where there is none.
std::string build_id(const std::string &file);
