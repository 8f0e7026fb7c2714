// SPDX-License-Identifier: MIT
// What runtimes build against, zelk.h, and what the built loaders do must
// agree: the names the loader carries are the header's, the places are the
// build's, and a runtime that defines its entry as the header declares it
// is started from every place the loader looks.

#include <algorithm>
#include <set>
#include <sstream>
#include <type_traits>

#include "loader_test.h"
#include "readelf.h"
#include "zelk.h"

namespace {

// The entry a runtime defines is of the type the loader calls.
static_assert(std::is_same_v<decltype(__zelk_main), zelk_main_function>);
static_assert(std::is_same_v<zelk_main_function, void(int, char **, char **)>);

class ContractTest : public LoaderTest {
protected:
	// zelk.h's name of this build's processor directory.
	std::string header_processor_dir() const
	{
		return build().bits == 32 ? ZELK_PROCESSOR_DIR_I386 : ZELK_PROCESSOR_DIR_X86_64;
	}
	// The build's place for this processor's runtime, below the prefix.
	std::string install_dir() const
	{
		return build().runtime_install_dir;
	}
};
ZELK_FOR_BOTH_BUILDS(ContractTest);

// The NUL-terminated texts of a file's section: runs of printable bytes and
// newlines.  The C start-up files' one datum there (_IO_stdin_used) is no
// text.
std::set<std::string> section_strings(const std::string &file, const std::string &section,
				      const std::string &scratch)
{
	std::string copy = scratch + "/section";
	Launch launch;
	launch.program = ZELK_OBJCOPY;
	launch.argv = {ZELK_OBJCOPY, "-O", "binary", "--only-section=" + section, file, copy};
	Outcome copied = run(launch);
	EXPECT_EQ(copied.status, 0) << copied.err;
	std::set<std::string> strings;
	std::istringstream bytes(read_file(copy));
	for (std::string s; std::getline(bytes, s, '\0');)
		if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
			    return c == '\n' || (c >= ' ' && c <= '~');
		    }))
			strings.insert(s);
	return strings;
}

bool ends_with(const std::string &s, const std::string &tail)
{
	return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Less those that are the tail of another: the linker may store such a
// string inside the other.
std::set<std::string> without_tails(const std::set<std::string> &strings)
{
	std::set<std::string> kept;
	for (const std::string &s : strings) {
		bool tail = std::any_of(strings.begin(), strings.end(), [&](const std::string &other) {
			return other.size() > s.size() && ends_with(other, s);
		});
		if (!tail)
			kept.insert(s);
	}
	return kept;
}

// The strings the loader holds: the runtime's names as zelk.h spells them
// and the places as the build defines them, every one, and besides them
// only the loader's own few texts, which a compiler may also fold into the
// code.  A name the loader spelled itself, differently, shows here.
TEST_P(ContractTest, LoaderHoldsTheHeadersNamesAndTheBuildsPlaces)
{
	const std::set<std::string> contract = {
	    "../" + install_dir() + "/" ZELK_RUNTIME_FILE,
	    header_processor_dir() + "/" ZELK_RUNTIME_FILE,
	    ZELK_BUILD_TREE_RUNTIME_DIR "/" ZELK_RUNTIME_FILE,
	    ZELK_RUNTIME_FILE,
	    ZELK_SEARCH_PATH_VARIABLE,
	    ZELK_ENTRY_NAME,
	    "zelk: could not load " ZELK_RUNTIME_FILE ": %s\n",
	    "zelk: " ZELK_ENTRY_NAME " function not found in " ZELK_RUNTIME_FILE "\n",
	};
	std::set<std::string> known = contract;
	known.insert({":", "no candidate path could be formed", "/proc/self/exe", " (deleted)", "/loader"});

	std::string scratch = make_temp_dir();
	std::set<std::string> held = section_strings(build().loader, ".rodata", scratch);
	remove_tree(scratch);
	std::set<std::string> missing, unknown;
	for (const std::string &name : contract)
		if (std::none_of(held.begin(), held.end(), [&](const std::string &s) { return ends_with(s, name); }))
			missing.insert(name);
	for (const std::string &s : without_tails(held))
		if (known.count(s) == 0)
			unknown.insert(s);
	EXPECT_EQ(missing, std::set<std::string>{});
	EXPECT_EQ(unknown, std::set<std::string>{});
}

// The processor directory is one name: the header's, the build's for the
// installed place, and the build's for a search-path directory.
TEST_P(ContractTest, ProcessorDirectoryIsTheHeadersEverywhere)
{
	std::string dir = header_processor_dir();
	EXPECT_EQ(processor_dir(build()), dir);
	EXPECT_EQ(install_dir().substr(install_dir().rfind('/') + 1), dir);
	EXPECT_EQ(install_relative_path(build()), "../" + install_dir() + "/" ZELK_RUNTIME_FILE);
}

TEST_P(ContractTest, LoaderExportsThePreloadInfoTheHeaderNames)
{
	std::vector<std::string> found;
	for (const ElfSymbol &s : elf_symbols("--dyn-syms", build().loader))
		if (s.name == ZELK_PRELOAD_INFO_NAME)
			found.push_back(s.type + " " + s.bind + " " + s.visibility);
	EXPECT_EQ(found, std::vector<std::string>{"OBJECT GLOBAL DEFAULT"});
}

// zelk.h's own function, for runtimes, is nothing of the loader's: no
// symbol of the header's in the loader's objects, and no import of what it
// calls but the loader does not (dladdr).
TEST_P(ContractTest, HeadersFunctionAddsNothingToTheLoader)
{
	std::vector<std::string> found;
	for (const ElfSymbol &s : elf_symbols("-s", build().loader_objects))
		for (const char *name : {"zelk_promote_runtime", "zelk_here", "zelk_library_of"})
			if (s.name.find(name) != std::string::npos)
				found.push_back("defines " + s.name);
	for (const ElfSymbol &s : elf_symbols("--dyn-syms", build().loader))
		if (s.name.rfind("dladdr", 0) == 0)
			found.push_back("imports " + s.name);
	EXPECT_EQ(found, std::vector<std::string>{});
}

// The sample runtime is built by the kit against zelk.h and defines its
// entry as a runtime author would; the loader starts it from each place,
// every place's path made from the header's names and the build's places.
TEST_P(ContractTest, RuntimeBuiltAgainstTheHeaderIsStartedFromEveryPlace)
{
	struct Place {
		const char *what;
		std::string loader_dir;  // relative to the layout
		std::string runtime;     // relative to the layout
		std::string search_path;  // relative to the layout, or none
	};
	const std::string processor_runtime = header_processor_dir() + "/" ZELK_RUNTIME_FILE;
	const Place places[] = {
	    {"installed", "prefix/bin", "prefix/bin/../" + install_dir() + "/" ZELK_RUNTIME_FILE, ""},
	    {"build tree", "tree/loader", "tree/" ZELK_BUILD_TREE_RUNTIME_DIR "/" ZELK_RUNTIME_FILE, ""},
	    {"search path, processor directory", "elsewhere", "path/" + processor_runtime, "path"},
	    {"search path, plain", "elsewhere", "plain/" ZELK_RUNTIME_FILE, "plain"},
	};
	const char *processor = build().processor_name;
	for (const Place &place : places) {
		SCOPED_TRACE(place.what);
		std::string loader = place_loader(place.loader_dir);
		copy_file(build().sample_runtime, at(place.runtime));
		std::vector<std::string> env;
		if (!place.search_path.empty())
			env.push_back(ZELK_SEARCH_PATH_VARIABLE "=" + at(place.search_path));

		Outcome outcome = start(loader, env, {"one"});
		EXPECT_EQ(outcome.status, 0);
		EXPECT_EQ(outcome.err, "");
		std::string expected = std::string("ruvex sample runtime (") + processor +
				       ") has the process\n"
				       "  argc: 2\n"
				       "  argv[0]: " + loader + "\n"
				       "  argv[1]: one\n"
				       "  environment entries: " + std::to_string(env.size()) + "\n"
				       "  " ZELK_SEARCH_PATH_VARIABLE ": " +
				       (env.empty() ? "(not set)" : at(place.search_path)) + "\n"
				       "  opened as: " + at(place.runtime) + "\n";
		EXPECT_EQ(outcome.out.substr(0, expected.size()), expected);
	}
}

}  // namespace
