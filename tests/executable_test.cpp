// SPDX-License-Identifier: MIT
// The built loaders as files: what their ELF headers, dynamic sections and
// symbol tables promise to the system and to runtime libraries.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "loader_test.h"
#include "readelf.h"

namespace {

class ExecutableTest : public ::testing::TestWithParam<int> {
protected:
	const Build &build() const { return build_for(GetParam()); }
};
ZELK_FOR_BOTH_BUILDS(ExecutableTest);

TEST_P(ExecutableTest, IsPositionIndependentExecutableForItsProcessor)
{
	const char *loader = build().loader;
	EXPECT_EQ(header_field(loader, "Type"), "DYN (Position-Independent Executable file)");
	EXPECT_EQ(header_field(loader, "Class"), build().bits == 32 ? "ELF32" : "ELF64");
	EXPECT_EQ(header_field(loader, "Machine"),
		  build().bits == 32 ? "Intel 80386" : "Advanced Micro Devices X86-64");
	std::vector<std::string> flags = dynamic_entries(loader, "FLAGS_1");
	ASSERT_EQ(flags.size(), 1u);
	EXPECT_NE(flags[0].find("PIE"), std::string::npos);
	EXPECT_NE(readelf("-l", loader).find("Requesting program interpreter"), std::string::npos);
}

TEST_P(ExecutableTest, CarriesOnlyItsOwnProcessorsPaths)
{
	std::string image = read_file(build().loader);
	const Build &other = other_processor(build());
	EXPECT_NE(image.find(install_relative_path(build())), std::string::npos);
	EXPECT_NE(image.find(processor_dir(build()) + "/ruvex.so"), std::string::npos);
	EXPECT_EQ(image.find(install_relative_path(other)), std::string::npos);
	EXPECT_EQ(image.find(processor_dir(other)), std::string::npos);
}

// The loader, and zelk-trace's tracing library for the same processor,
// which runs inside it: libc and nothing else, found where libc is.
TEST_P(ExecutableTest, NeedsLibcAloneAndNoSearchPath)
{
	std::vector<const char *> shipped = {build().loader, build().trace_library};
	if (build().bits == 64)
		shipped.push_back(ZELK_TRACE_TOOL);
	for (const char *file : shipped) {
		SCOPED_TRACE(file);
		std::vector<std::string> needed;
		for (const std::string &entry : dynamic_entries(file, "NEEDED"))
			needed.push_back(entry.substr(entry.find('[')));
		EXPECT_EQ(needed, std::vector<std::string>{"[libc.so.6]"});
		EXPECT_TRUE(dynamic_entries(file, "RPATH").empty());
		EXPECT_TRUE(dynamic_entries(file, "RUNPATH").empty());
	}
}

// Of what the loader defines, only main and zelk_main_preload_info are
// visible to the dynamic linker.  Symbols with a version are libc's own
// (copy relocations such as environ); _IO_stdin_used comes from the C
// start-up file.
TEST_P(ExecutableTest, ExportsExactlyMainAndPreloadInfo)
{
	std::set<std::string> exported;
	for (const ElfSymbol &s : elf_symbols("--dyn-syms", build().loader)) {
		if (s.section == "UND" || s.name.find('@') != std::string::npos ||
		    s.name == "_IO_stdin_used")
			continue;
		exported.insert(s.name);
		if (s.name == "zelk_main_preload_info") {
			EXPECT_EQ(s.type, "OBJECT");
			EXPECT_EQ(s.bind, "GLOBAL");
			EXPECT_EQ(s.size, std::to_string(build().bits / 8));
			// It must live in writable storage that starts out zero.
			EXPECT_EQ(section_name(build().loader, s.section), ".bss");
		}
		if (s.name == "main") {
			EXPECT_EQ(s.type, "FUNC");
		}
	}
	EXPECT_EQ(exported, (std::set<std::string>{"main", "zelk_main_preload_info"}));
}

std::set<std::string> imported_functions(const std::string &file)
{
	std::set<std::string> imported;
	for (const ElfSymbol &sym : elf_symbols("--dyn-syms", file))
		if (sym.section == "UND")
			imported.insert(sym.name.substr(0, sym.name.find('@')));
	return imported;
}

// Full RELRO, a stack that cannot be executed, no text relocations,
// control-flow protection on the loader's own code, and the fortified
// formatting function where the compiler provides one.
TEST_P(ExecutableTest, IsHardened)
{
	const char *loader = build().loader;
	bool relro = false, stack_seen = false;
	for (const ElfSegment &segment : elf_segments(loader)) {
		if (segment.type == "GNU_RELRO")
			relro = true;
		if (segment.type == "GNU_STACK") {
			stack_seen = true;
			EXPECT_EQ(segment.flags, "RW");
		}
	}
	EXPECT_TRUE(relro);
	EXPECT_TRUE(stack_seen);
	EXPECT_TRUE(dynamic_entries(loader, "TEXTREL").empty());
	// Full RELRO: every import bound at start, so the global offset table
	// can be made read-only for the life of the process.
	std::vector<std::string> flags = dynamic_entries(loader, "FLAGS");
	ASSERT_EQ(flags.size(), 1u);
	EXPECT_NE(flags[0].find("BIND_NOW"), std::string::npos) << flags[0];

	// The C start-up files carry no such mark, so the executable as a
	// whole has none; the loader's own object does.
	EXPECT_NE(readelf("-n", build().loader_objects).find("x86 feature: IBT, SHSTK"),
		  std::string::npos);

	// glibc's fortified printf family needs a GCC builtin that clang
	// lacks, so with clang fprintf stays fprintf.
	std::set<std::string> imported = imported_functions(loader);
	bool gcc = std::string(ZELK_COMPILER_ID) == "GNU";
	EXPECT_EQ(imported.count("__fprintf_chk"), gcc ? 1u : 0u);
	EXPECT_EQ(imported.count("fprintf"), gcc ? 0u : 1u);
}

// The search's string loops are written out; no compiler may turn them
// back into calls of libc's string functions.
TEST_P(ExecutableTest, ImportsNoStringFunctionForItsOwnLoops)
{
	std::set<std::string> imported = imported_functions(build().loader);
	for (const char *name : {"memcpy", "memmove", "memset", "strlen", "strcpy", "stpcpy",
				 "strncpy", "strrchr", "strndup", "strcmp", "strncmp", "memcmp"})
		EXPECT_EQ(imported.count(name), 0u) << name;
}

TEST_P(ExecutableTest, BindsDynamicLinkingAndThreadsFromLibcAt2_34)
{
	std::set<std::string> bound;
	for (const ElfSymbol &s : elf_symbols("--dyn-syms", build().loader))
		if (s.section == "UND")
			bound.insert(s.name);
	for (const char *name : {"dlopen", "dlsym", "dlerror", "pthread_detach"})
		EXPECT_EQ(bound.count(std::string(name) + "@GLIBC_2.34"), 1u) << name;

	std::string versions = readelf("-V", build().loader);
	size_t files = 0;
	for (size_t at = 0; (at = versions.find("File: ", at)) != std::string::npos; at++) {
		files++;
		EXPECT_EQ(versions.compare(at, 15, "File: libc.so.6"), 0)
		    << versions.substr(at, versions.find('\n', at) - at);
	}
	EXPECT_EQ(files, 1u);
}

// Nothing of the loader's own runs before main or after exit, and it has no
// global but the two it exports.  Hidden symbols (the compiler's i386 PC
// thunks) can never be exported, so they do not count.
TEST_P(ExecutableTest, LoaderCodeHasNoConstructorsAndNoOtherGlobals)
{
	std::string object = build().loader_objects;
	std::vector<std::string> sections = section_names(object);
	ASSERT_FALSE(sections.empty());
	for (const char *name : {".init_array", ".fini_array", ".ctors", ".dtors", ".preinit_array"})
		EXPECT_EQ(std::count(sections.begin(), sections.end(), name), 0) << name;

	std::set<std::string> globals;
	for (const ElfSymbol &s : elf_symbols("-s", object))
		if (s.section != "UND" && s.visibility != "HIDDEN" &&
		    (s.bind == "GLOBAL" || s.bind == "WEAK"))
			globals.insert(s.name);
	EXPECT_EQ(globals, (std::set<std::string>{"main", "zelk_main_preload_info"}));
}

}  // namespace
