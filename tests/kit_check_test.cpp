// SPDX-License-Identifier: MIT
// The kit's edges: zelk-check-runtime against what the loader finds, its
// usage and its failing nm; and zelk_add_runtime's relink when the kit's
// linker script changes, its install prefix reached through a link, and a
// runtime apart declared before the installed one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "loader_test.h"
#include "staged_install_test.h"

namespace {

const char USAGE[] = "usage: zelk-check-runtime LIBRARY\n";

// The check's refusal of library, as named on its command line.
std::string not_exported(const std::string &library)
{
	return "zelk-check-runtime: " + library +
	       " does not export __zelk_main: define void __zelk_main(int argc, char **argv, char **envp) in a "
	       "file that includes <zelk.h>, which exports it even under -fvisibility=hidden\n";
}

class KitEdgeTest : public StagedInstallTest {
protected:
	void SetUp() override
	{
		StagedInstallTest::SetUp();
		check = prefix + "/share/cmake/zelk/zelk-check-runtime";
	}

	Outcome checked(std::vector<std::string> args, std::vector<std::string> env = {}) const
	{
		args.insert(args.begin(), {"/bin/sh", check});
		return tool(args, std::move(env));
	}
	// A 64-bit library built from C source, at relative in the work
	// directory.
	void build_library(const std::string &relative, const std::string &source,
			   const std::string &version_script = "") const
	{
		std::ofstream(work + "/library.c") << source;
		std::vector<std::string> cc = {ZELK_C_COMPILER, "-shared", "-fPIC", "-o", relative, "library.c"};
		if (!version_script.empty()) {
			std::ofstream(work + "/library.map") << version_script << "\n";
			cc.push_back("-Wl,--version-script=library.map");
		}
		Outcome built = tool(cc);
		ASSERT_EQ(built.status, 0) << built.out << built.err;
	}
	std::string check;   // the installed zelk-check-runtime
};

const char RUNS[] = "#include <stdio.h>\n#include <stdlib.h>\n"
		    "static void runs(int argc, char **argv, char **envp)\n"
		    "{ (void)argc; (void)argv; (void)envp; puts(\"runs\"); exit(0); }\n";

// Each form an entry may take, checked and started alike: the check passes
// exactly the libraries whose entry the loader runs, and removes the
// others.
TEST_F(KitEdgeTest, CheckPassesExactlyWhatTheLoaderRuns)
{
	const std::string def = "__attribute__((visibility(\"default\"))) ";
	struct Case {
		const char *what;
		std::string source;
		std::string version_script;
		bool runs;
	} cases[] = {
	    {"a function", std::string(RUNS) + def + "void __zelk_main(int c, char **v, char **e) { runs(c, v, e); }\n",
	     "", true},
	    {"an indirect function (IFUNC)",
	     std::string(RUNS) + "static void (*pick(void))(int, char **, char **) { return runs; }\n" + def +
		 "void __zelk_main(int c, char **v, char **e) __attribute__((ifunc(\"pick\")));\n",
	     "", true},
	    {"a weak function",
	     std::string(RUNS) + def + "__attribute__((weak)) void __zelk_main(int c, char **v, char **e) { runs(c, v, e); }\n",
	     "", true},
	    {"a data object", std::string(RUNS) + def + "void (*__zelk_main)(int, char **, char **) = runs;\n", "",
	     false},
	    {"a weak data object",
	     std::string(RUNS) + def + "__attribute__((weak)) void (*__zelk_main)(int, char **, char **) = runs;\n", "",
	     false},
	    {"a function under a version that is not the default",
	     std::string(RUNS) + def + "void zelk_main_1(int c, char **v, char **e) { runs(c, v, e); }\n"
		 "__asm__(\".symver zelk_main_1, __zelk_main@RUVEX_1.0\");\n",
	     "RUVEX_1.0 { };", false},
	    {"a function under the default version",
	     std::string(RUNS) + def + "void zelk_main_1(int c, char **v, char **e) { runs(c, v, e); }\n"
		 "__asm__(\".symver zelk_main_1, __zelk_main@@RUVEX_1.0\");\n",
	     "RUVEX_1.0 { };", true},
	};
	ASSERT_EQ(mkdir((work + "/x86_64-unix").c_str(), 0755), 0);
	const std::string library = "x86_64-unix/ruvex.so";
	const std::string loader = prefix + "/bin/zelk64";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		build_library(library, c.source, c.version_script);
		Launch launch;
		launch.program = loader;
		launch.argv = {loader};
		launch.env = {"ZELKDLLPATH=" + work};
		Outcome started = run(launch);
		EXPECT_EQ(started.status == 0 && started.out == "runs\n", c.runs) << started.status << started.err;
		Outcome outcome = checked({library});
		EXPECT_EQ(outcome.status, c.runs ? 0 : 1);
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(outcome.err, c.runs ? "" : not_exported(library));
		EXPECT_EQ(access((work + "/" + library).c_str(), F_OK) == 0, c.runs);
	}
}

// Its command line: one library, whatever its name; an nm that fails is
// no verdict on the library, which stays; and a file that is no shared
// object is refused and stays.
TEST_F(KitEdgeTest, CheckCommandLineAndFailingNm)
{
	const std::string exporting = std::string(RUNS) +
				      "__attribute__((visibility(\"default\"))) void __zelk_main(int c, char **v, "
				      "char **e) { runs(c, v, e); }\n";
	const std::string hiding = std::string(RUNS) + "void other(int c, char **v, char **e) { runs(c, v, e); }\n";
	build_library("-exporting.so", exporting);
	build_library("-hiding.so", hiding);
	build_library("kept.so", exporting);
	std::ofstream(work + "/not-elf.so") << "not an ELF file\n";
	// ELF files nm reads that are no shared object, each with the entry.
	std::ofstream(work + "/entry.c") << exporting;
	for (const std::vector<std::string> &step :
	     {std::vector<std::string>{ZELK_C_COMPILER, "-c", "-fPIC", "-o", "entry.o", "entry.c"},
	      {"/usr/bin/ar", "rc", "entry.a", "entry.o"},
	      {ZELK_C_COMPILER, "-no-pie", "-rdynamic", "-o", "entry-exe", "entry.c",
	       "-Wl,--defsym=main=__zelk_main"}}) {
		Outcome made = tool(step);
		ASSERT_EQ(made.status, 0) << made.out << made.err;
	}
	struct Case {
		const char *what;
		std::vector<std::string> args;
		std::vector<std::string> env;
		int status;
		std::string err;
		std::string kept = "";  // a file that must still be there, or ""
		std::string removed = "";
	} cases[] = {
	    {"no library", {}, {}, 2, USAGE},
	    {"two libraries", {"kept.so", "kept.so"}, {}, 2, USAGE, "kept.so"},
	    {"a name that starts with -, exporting", {"-exporting.so"}, {}, 0, "", "-exporting.so"},
	    {"a name that starts with -, not exporting", {"-hiding.so"}, {}, 1, not_exported("-hiding.so"), "",
	     "-hiding.so"},
	    {"nm fails, silent", {"kept.so"}, {"NM=/bin/false"}, 1, "", "kept.so"},
	    {"nm fails on a file that is not ELF", {"not-elf.so"}, {}, 1,
	     "nm: ./not-elf.so: file format not recognized\n", "not-elf.so"},
	    {"an object file", {"entry.o"}, {}, 1,
	     "nm: ./entry.o: no symbols\nzelk-check-runtime: entry.o is not a shared library\n", "entry.o"},
	    {"an archive", {"entry.a"}, {}, 1,
	     "nm: entry.o: no symbols\nzelk-check-runtime: entry.a is not a shared library\n", "entry.a"},
	    {"an executable that is not position-independent", {"entry-exe"}, {}, 1,
	     "zelk-check-runtime: entry-exe is not a shared library\n", "entry-exe"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Outcome outcome = checked(c.args, c.env);
		EXPECT_EQ(outcome.status, c.status);
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(outcome.err, c.err);
		if (!c.kept.empty()) {
			EXPECT_EQ(access((work + "/" + c.kept).c_str(), F_OK), 0) << c.kept;
		}
		if (!c.removed.empty()) {
			EXPECT_NE(access((work + "/" + c.removed).c_str(), F_OK), 0) << c.removed;
		}
	}
}

// A runtime built with the kit is linked again when the kit's linker script
// changes (a new zelk installed over the old one), and only then.
TEST_F(KitEdgeTest, RuntimeIsRelinkedWhenTheKitsLinkerScriptChanges)
{
	std::string build = work + "/build";
	Outcome configured = configure("configure_cases", build,
				       {"-DCALLS=zelk_add_runtime(runtime64 PROCESSOR x86_64 SOURCES ${source})",
					"-DCMAKE_INSTALL_PREFIX=" + prefix},
				       prefix);
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	auto built = [&] {
		Outcome outcome = tool({ZELK_CMAKE, "--build", build});
		EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
	};
	built();
	const std::string library = build + "/x86_64-unix/ruvex.so";
	auto linked_at = [&] {
		struct stat st = {};
		EXPECT_EQ(stat(library.c_str(), &st), 0);
		return std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
	};
	auto first = linked_at();
	built();
	EXPECT_EQ(linked_at(), first) << "linked again with nothing changed";
	std::ofstream(prefix + "/share/cmake/zelk/zelk-entry.ld", std::ios::app) << "/* a newer kit */\n";
	built();
	EXPECT_NE(linked_at(), first) << "not linked again after the linker script changed";
}

// The install prefix and zelk's, compared as the real directories they
// name; only an installed runtime makes the comparison, wherever it is
// declared.
TEST_F(KitEdgeTest, InstallPrefixIsJudgedByItsRealDirectory)
{
	const std::string link = work + "/prefix link";
	make_symlink(prefix, link);
	const std::string other = work + "/other";
	make_dirs(other);
	const std::string apart_then_installed =
	    "zelk_add_runtime(apart PROCESSOR x86_64 NO_INSTALL SOURCES ${source})\n"
	    "set_target_properties(apart PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/apart)\n"
	    "zelk_add_runtime(installed PROCESSOR x86_64 SOURCES ${source})";
	const std::string one = "zelk_add_runtime(runtime64 PROCESSOR x86_64 SOURCES ${source})";
	auto warning = [&](const std::string &target, const std::string &install_prefix, const std::string &zelk) {
		return "zelk_add_runtime(" + target + "): CMAKE_INSTALL_PREFIX is " + install_prefix +
		       ", but zelk is installed in " + zelk + ", and its loaders do not look in " + install_prefix +
		       ": configure with -DCMAKE_INSTALL_PREFIX=" + zelk;
	};
	struct Case {
		const char *what;
		std::string calls;
		std::string install_prefix;
		std::string prefix_path;  // where find_package looks for zelk
		std::string warned;       // "" for none
	} cases[] = {
	    {"the install prefix a link to zelk's", one, link, prefix, ""},
	    {"zelk found through a link to its prefix", one, prefix, link, ""},
	    {"both through the link", one, link, link, ""},
	    {"a runtime apart before the installed one, another prefix", apart_then_installed, other, prefix,
	     warning("installed", other, prefix)},
	    {"a runtime apart before the installed one, zelk's prefix through a link", apart_then_installed, link,
	     prefix, ""},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string build = work + "/build" + std::to_string(n++);
		Outcome configured = configure("configure_cases", build,
					       {"-DCALLS=" + c.calls, "-DCMAKE_INSTALL_PREFIX=" + c.install_prefix},
					       c.prefix_path);
		EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
		std::string warnings;
		for (size_t at = configured.err.find("CMake Warning at "); at != std::string::npos;
		     at = configured.err.find("CMake Warning at ", at + 1))
			warnings += "w";
		EXPECT_EQ(warnings, c.warned.empty() ? "" : "w") << configured.err;
		if (!c.warned.empty()) {
			// CMake breaks the text at blanks, two blanks in.
			std::string text;
			std::istringstream words(configured.err.substr(configured.err.find("CMake Warning at ")));
			std::string line;
			std::getline(words, line);
			while (std::getline(words, line) && line.rfind("  ", 0) == 0)
				text += (text.empty() ? "" : " ") + line.substr(2);
			EXPECT_EQ(text, c.warned);
		}
	}
}

}  // namespace
