// SPDX-License-Identifier: MIT
// The installed loaders, their manual page and their Debian packages.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "install_build.h"
#include "loader_test.h"
#include "readelf.h"

namespace {

// Every path below root, relative to it, with "@" after a symbolic link
// and "/" after a directory.
std::set<std::string> tree_of(const std::string &root)
{
	std::set<std::string> entries;
	for (std::string line : lines_of(command_output("cd '" + root + "' && find . -mindepth 1 -printf '%P%y\\n'"))) {
		char kind = line.back();
		line.pop_back();
		entries.insert(line + (kind == 'd' ? "/" : kind == 'l' ? "@" : ""));
	}
	return entries;
}

// cmake --install into DESTDIR=stage with the given prefix, and --strip
// when asked.
void stage_install(const std::string &stage, const std::string &prefix, bool strip = false)
{
	Outcome outcome = install_build(prefix, stage, strip);
	ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
}

using InstallTest = LoaderTest;
ZELK_FOR_BOTH_BUILDS(InstallTest);

// The install holds the loaders and zelk-trace with its tracing libraries,
// the manual pages, the copyright and the runtime authors' kit with its
// manual and examples; nothing a runtime's package would own, and no debug
// symbols apart.  The programs are installed as built, with their debug
// information, for a distribution's tools to split off;
// with --strip, stripped of it, with the same build IDs.
TEST_P(InstallTest, InstallPutsOnlyTheProgramsTheManualPagesTheCopyrightAndTheKit)
{
	std::string processor = build().processor;
	for (bool strip : {false, true}) {
		SCOPED_TRACE(strip ? "--strip" : "as built");
		std::string stage = at(strip ? "stripped" : "as-built");
		stage_install(stage, "/opt/zelk", strip);
		EXPECT_EQ(tree_of(stage), (std::set<std::string>{
					      "opt/", "opt/zelk/", "opt/zelk/bin/", "opt/zelk/bin/zelk",
					      "opt/zelk/bin/zelk-trace", "opt/zelk/bin/zelk64",
					      "opt/zelk/include/", "opt/zelk/include/zelk.h",
					      "opt/zelk/share/cmake/", "opt/zelk/share/cmake/zelk/",
					      "opt/zelk/share/cmake/zelk/toolchain-i386.cmake",
					      "opt/zelk/share/cmake/zelk/zelk-check-runtime",
					      "opt/zelk/share/cmake/zelk/zelk-entry.ld",
					      "opt/zelk/share/cmake/zelk/zelkConfig.cmake",
					      "opt/zelk/share/cmake/zelk/zelkConfigVersion.cmake",
					      "opt/zelk/share/cmake/zelk/zelkRuntime.cmake",
					      "opt/zelk/share/cmake/zelk/zelkTargets.cmake",
					      "opt/zelk/share/pkgconfig/", "opt/zelk/share/pkgconfig/zelk.pc",
					      "opt/zelk/lib/",
					      "opt/zelk/lib/zelk-trace/", "opt/zelk/lib/zelk-trace/i386/",
					      "opt/zelk/lib/zelk-trace/i386/zelk-trace.so",
					      "opt/zelk/lib/zelk-trace/x86_64/",
					      "opt/zelk/lib/zelk-trace/x86_64/zelk-trace.so", "opt/zelk/share/",
					      "opt/zelk/share/doc/", "opt/zelk/share/doc/zelk/",
					      "opt/zelk/share/doc/zelk/copyright",
					      "opt/zelk/share/doc/zelk-dev/",
					      "opt/zelk/share/doc/zelk-dev/examples/",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/CMakeLists.txt",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/debian/",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/debian/changelog",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/debian/control",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/debian/copyright",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/debian/rules",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/debian/ruvex-lua.lintian-overrides",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/debian/source/",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/debian/source/format",
					      "opt/zelk/share/doc/zelk-dev/examples/lua/ruvex_lua.c",
					      "opt/zelk/share/doc/zelk-dev/examples/ruvex-runtime.lintian-overrides",
					      "opt/zelk/share/doc/zelk-dev/examples/ruvex_python.cpp",
					      "opt/zelk/share/doc/zelk-dev/examples/ruvex_sample.cpp",
					      "opt/zelk/share/man/",
					      "opt/zelk/share/man/man1/", "opt/zelk/share/man/man1/zelk-trace.1.gz",
					      "opt/zelk/share/man/man1/zelk.1.gz",
					      "opt/zelk/share/man/man1/zelk64.1.gz@",
					      "opt/zelk/share/man/man7/",
					      "opt/zelk/share/man/man7/zelk-runtime.7.gz"}));
		std::string prefix = stage + "/opt/zelk/";
		std::string loader = prefix + "bin/" + build().name;
		EXPECT_EQ(access(loader.c_str(), X_OK), 0);
		char target[64] = "";
		ASSERT_GT(readlink((prefix + "share/man/man1/zelk64.1.gz").c_str(), target,
				   sizeof target - 1), 0);
		EXPECT_STREQ(target, "zelk.1.gz");
		// The manual pages and examples are the sources' very bytes.
		EXPECT_EQ(command_output("zcat '" + prefix + "share/man/man7/zelk-runtime.7.gz'"),
			  read_file(ZELK_MANUAL_DIR "/zelk-runtime.7"));
		for (const char *example : {"ruvex_sample.cpp", "ruvex_python.cpp",
					    "ruvex-runtime.lintian-overrides"})
			EXPECT_EQ(read_file(prefix + "share/doc/zelk-dev/examples/" + example),
				  read_file(std::string(ZELK_SAMPLE_DIR "/") + example))
			    << example;
		// zelk.pc names the prefix the files are for, not where they
		// were staged.
		std::vector<std::string> pc = read_lines(prefix + "share/pkgconfig/zelk.pc");
		EXPECT_NE(std::find(pc.begin(), pc.end(), "prefix=/opt/zelk"), pc.end());
		std::vector<std::pair<std::string, std::string>> programs = {
		    {loader, build().loader},
		    {prefix + "bin/zelk-trace", ZELK_TRACE_TOOL},
		    {prefix + "lib/zelk-trace/" + processor + "/zelk-trace.so", build().trace_library}};
		for (const auto &[installed, built] : programs) {
			SCOPED_TRACE(installed);
			EXPECT_NE(build_id(installed), "");
			EXPECT_EQ(build_id(installed), build_id(built));
			EXPECT_TRUE(has_section(built, ".debug_info"));
			if (strip) {
				EXPECT_FALSE(has_section(installed, ".debug_info"));
				EXPECT_FALSE(has_section(installed, ".symtab"));
			} else {
				EXPECT_EQ(read_file(installed), read_file(built));
			}
		}
	}
}

// The installed loader finds the runtime at its install-relative place,
// also when started through a link in another directory.
TEST_P(InstallTest, InstalledLoaderFindsTheInstalledRuntime)
{
	std::string stage = at("stage");
	stage_install(stage, "/usr");
	std::string bin = stage + "/usr/bin";
	std::string runtime = bin + "/" + install_relative_path(build());
	copy_file(build().sample_runtime, runtime);
	std::string loader = bin + "/" + build().name;
	make_symlink(loader, at("usr-local/bin/") + build().name);

	for (const std::string &started : {loader, at("usr-local/bin/") + build().name}) {
		SCOPED_TRACE(started);
		Outcome outcome = start(started, {}, {"hello"});
		EXPECT_EQ(outcome.status, 0) << outcome.err;
		EXPECT_EQ(outcome.err, "");
		EXPECT_NE(outcome.out.find("  argv[1]: hello\n"), std::string::npos) << outcome.out;
		EXPECT_NE(outcome.out.find("  opened as: " + runtime + "\n"), std::string::npos)
		    << outcome.out;
	}
}

// The installed zelk-trace finds its tracing libraries beside it and traces
// the installed loader.
TEST_P(InstallTest, InstalledTraceToolTracesTheInstalledLoader)
{
	use_public_root();  // LD_PRELOAD will name a library of the install
	std::string stage = at("stage");
	stage_install(stage, "/usr");
	std::string loader = stage + "/usr/bin/" + build().name;
	std::string runtime = stage + "/usr/bin/" + install_relative_path(build());
	copy_file(build().report_entry, runtime);
	Launch launch;
	launch.program = stage + "/usr/bin/zelk-trace";
	launch.argv = {launch.program, "-o", at("trace.txt"), loader};
	Outcome outcome = run(launch);
	EXPECT_EQ(loaded_library(outcome), runtime);
	std::vector<std::string> lines = read_lines(at("trace.txt"));
	EXPECT_NE(std::find(lines.begin(), lines.end(), "zelk-trace: " + runtime + " has __zelk_main"),
		  lines.end());
}

// Every page in man/, whatever pages there are.
std::vector<std::string> manual_pages()
{
	std::vector<std::string> pages;
	for (const std::string &line : lines_of(command_output("cd '" ZELK_MANUAL_DIR "' && ls | grep -E '\\.[1-8]$'")))
		pages.push_back(ZELK_MANUAL_DIR "/" + line);
	return pages;
}

Outcome run_tool(const std::string &program, std::vector<std::string> argv)
{
	Launch launch;
	launch.program = program;
	launch.argv = std::move(argv);
	launch.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "MANWIDTH=80"};
	return run(launch);
}

// Every page renders without a warning: groff at its strictest, and man as
// lintian runs it on a package's pages.
TEST(ManualPage, RendersWithoutWarnings)
{
	std::vector<std::string> pages = manual_pages();
	ASSERT_GE(pages.size(), 2u);
	for (const std::string &page : pages) {
		SCOPED_TRACE(page);
		Outcome groff = run_tool(ZELK_GROFF, {"groff", "-ww", "-man", "-Tutf8", "-z", page});
		EXPECT_EQ(groff.status, 0);
		EXPECT_EQ(groff.err, "");
		if (std::string(ZELK_MAN).empty())
			continue;
		Outcome man = run_tool(ZELK_MAN, {"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page});
		EXPECT_EQ(man.status, 0);
		EXPECT_EQ(man.err, "");
	}
	if (std::string(ZELK_MAN).empty())
		GTEST_SKIP() << "man is not installed (Debian package man-db): groff alone was run";
}

// lexgrog, which builds the whatis index and lintian's check of the NAME
// section, reads each page's names and description.
TEST(ManualPage, NameSectionsReadAsWhatisEntries)
{
	if (std::string(ZELK_LEXGROG).empty())
		GTEST_SKIP() << "lexgrog is not installed (Debian package man-db)";
	const std::map<std::string, std::string> known = {
	    {"zelk.1", ": \"zelk - start the ruvex runtime\"\n: \"zelk64 - start the ruvex runtime\"\n"},
	    {"zelk-trace.1",
	     ": \"zelk-trace - show every step of a zelk loader's search for its runtime\"\n"},
	    {"zelk-runtime.7",
	     ": \"zelk-runtime - how to write, build and install a runtime library for the zelk loaders\"\n"}};
	for (const std::string &page : manual_pages()) {
		SCOPED_TRACE(page);
		Outcome outcome = run_tool(ZELK_LEXGROG, {"lexgrog", page});
		EXPECT_EQ(outcome.status, 0);
		EXPECT_EQ(outcome.err, "");
		std::string name = page.substr(page.rfind('/') + 1);
		auto entry = known.find(name);
		if (entry == known.end()) {
			EXPECT_EQ(outcome.out.rfind(page + ": \"", 0), 0u) << outcome.out;
			continue;
		}
		std::string want;
		for (size_t at = 0; at < entry->second.size();) {
			size_t end = entry->second.find('\n', at) + 1;
			want += page + entry->second.substr(at, end - at);
			at = end;
		}
		EXPECT_EQ(outcome.out, want);
	}
}

// Once installed, man answers each program's name with its page (zelk64
// with zelk's) and the kit's manual by its name, rendered the same.
TEST(ManualPage, InstalledPagesAnswerEachProgramsName)
{
	if (std::string(ZELK_MAN).empty())
		GTEST_SKIP() << "man is not installed (Debian package man-db)";
	std::string stage = make_temp_dir();
	stage_install(stage, "/usr");
	std::string mandir = stage + "/usr/share/man";
	std::string built = ZELK_BUILD_DIR "/man/";
	for (const auto &[name, page] : std::vector<std::pair<std::string, std::string>>{
		 {"zelk", "zelk.1.gz"}, {"zelk64", "zelk.1.gz"}, {"zelk-trace", "zelk-trace.1.gz"},
		 {"zelk-runtime", "zelk-runtime.7.gz"}}) {
		SCOPED_TRACE(name);
		Outcome where = run_tool(ZELK_MAN, {"man", "-M", mandir, "-w", name});
		EXPECT_EQ(where.status, 0);
		std::string section = page.substr(page.find('.') + 1, 1);
		EXPECT_EQ(where.out, mandir + "/man" + section + "/" + page + "\n");
		Outcome installed = run_tool(ZELK_MAN, {"man", "-M", mandir, name});
		Outcome source = run_tool(ZELK_MAN, {"man", "-l", built + page});
		EXPECT_EQ(installed.status, 0);
		EXPECT_EQ(installed.err, "");
		EXPECT_NE(installed.out, "");
		EXPECT_EQ(installed.out, source.out);
	}
	remove_tree(stage);
}

const char MAINTAINER[] = "Ann Example <ann@example.org>";
const std::string PACKAGE = "zelk_" ZELK_VERSION "_amd64.deb";
const std::string DEBUG_PACKAGE = "zelk-dbgsym_" ZELK_VERSION "_amd64.deb";
const std::string DEV_PACKAGE = "zelk-dev_" ZELK_VERSION "_all.deb";

// cpack -G DEB into dir, with the maintainer named by the environment the
// way Debian's tools take it (the build itself sets none), and cpack's
// settings, such as a Debian revision.
Outcome make_packages(const std::string &dir, std::vector<std::string> env,
		      std::vector<std::string> settings = {})
{
	Launch launch;
	launch.program = ZELK_CPACK;
	launch.argv = {"cpack", "-G", "DEB", "-B", dir};
	for (const std::string &setting : settings) {
		launch.argv.push_back("-D");
		launch.argv.push_back(setting);
	}
	launch.env = {"PATH=/usr/bin:/bin"};
	launch.env.insert(launch.env.end(), env.begin(), env.end());
	launch.cwd = ZELK_BUILD_DIR;
	return run(launch);
}

// The packages, made once per test in a directory of their own.
class PackageTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = make_temp_dir();
		Outcome made = make_packages(dir, {"DEBEMAIL=Ann Example <ann@example.org>"});
		ASSERT_EQ(made.status, 0) << made.out << made.err;
	}
	void TearDown() override { remove_tree(dir); }

	std::string package(const std::string &name) const { return dir + "/" + name; }

	// The packages unpacked into one tree, as dpkg would install them.
	std::string unpack_both() const
	{
		std::string stage = dir + "/stage";
		for (const std::string &name : {PACKAGE, DEBUG_PACKAGE, DEV_PACKAGE})
			command_output("dpkg-deb -x '" + package(name) + "' '" + stage + "'");
		return stage;
	}

	std::string dir;
};

// The same, for what each loader of the package does.
class PackagedLoaderTest : public PackageTest, public ::testing::WithParamInterface<int> {
protected:
	const Build &build() const { return build_for(GetParam()); }
};
ZELK_FOR_BOTH_BUILDS(PackagedLoaderTest);

// What dpkg-deb lists of a package: each entry's kind and path.
std::vector<std::string> package_files(const std::string &deb)
{
	std::vector<std::string> files;
	for (const std::string &line : lines_of(command_output("dpkg-deb -c '" + deb + "'"))) {
		std::istringstream words(line);
		std::string mode, owner, size, date, time, path;
		words >> mode >> owner >> size >> date >> time >> path;
		files.push_back(mode.substr(0, 1) + " " + path);
	}
	std::sort(files.begin(), files.end());
	return files;
}

// The packages as dpkg sees them: their control fields, their files, and
// no maintainer scripts.
TEST_F(PackageTest, PackagesHoldTheLoadersAndApartTheirDebugSymbolsAndTheKit)
{
	EXPECT_EQ(command_output("dpkg-deb -f '" + package(PACKAGE) +
				 "' Package Version Architecture Depends Maintainer Section"),
		  "Package: zelk\nVersion: " ZELK_VERSION "\nArchitecture: amd64\n"
		  "Depends: libc6 (>= 2.34), libc6-i386 (>= 2.34)\n"
		  "Maintainer: Ann Example <ann@example.org>\nSection: utils\n");
	EXPECT_EQ(command_output("dpkg-deb -f '" + package(DEBUG_PACKAGE) +
				 "' Package Version Architecture Depends Maintainer Section"),
		  "Package: zelk-dbgsym\nVersion: " ZELK_VERSION "\nArchitecture: amd64\n"
		  "Depends: zelk (= " ZELK_VERSION ")\n"
		  "Maintainer: Ann Example <ann@example.org>\nSection: debug\n");
	EXPECT_EQ(command_output("dpkg-deb -f '" + package(DEV_PACKAGE) +
				 "' Package Version Architecture Depends Recommends Breaks Maintainer Section"),
		  "Package: zelk-dev\nVersion: " ZELK_VERSION "\nArchitecture: all\n"
		  "Recommends: zelk\nBreaks: zelk (>= " ZELK_VERSION ".1~), zelk (<< " ZELK_VERSION ")\n"
		  "Maintainer: Ann Example <ann@example.org>\nSection: libdevel\n");
	EXPECT_EQ(package_files(package(DEV_PACKAGE)), (std::vector<std::string>{
			"- ./usr/include/zelk.h", "- ./usr/share/cmake/zelk/toolchain-i386.cmake",
			"- ./usr/share/cmake/zelk/zelk-check-runtime",
			"- ./usr/share/cmake/zelk/zelk-entry.ld",
			"- ./usr/share/cmake/zelk/zelkConfig.cmake",
			"- ./usr/share/cmake/zelk/zelkConfigVersion.cmake",
			"- ./usr/share/cmake/zelk/zelkRuntime.cmake",
			"- ./usr/share/cmake/zelk/zelkTargets.cmake",
			"- ./usr/share/doc/zelk-dev/changelog.gz", "- ./usr/share/doc/zelk-dev/copyright",
			"- ./usr/share/doc/zelk-dev/examples/lua/CMakeLists.txt",
			"- ./usr/share/doc/zelk-dev/examples/lua/debian/changelog",
			"- ./usr/share/doc/zelk-dev/examples/lua/debian/control",
			"- ./usr/share/doc/zelk-dev/examples/lua/debian/copyright",
			"- ./usr/share/doc/zelk-dev/examples/lua/debian/rules",
			"- ./usr/share/doc/zelk-dev/examples/lua/debian/ruvex-lua.lintian-overrides",
			"- ./usr/share/doc/zelk-dev/examples/lua/debian/source/format",
			"- ./usr/share/doc/zelk-dev/examples/lua/ruvex_lua.c",
			"- ./usr/share/doc/zelk-dev/examples/ruvex-runtime.lintian-overrides",
			"- ./usr/share/doc/zelk-dev/examples/ruvex_python.cpp",
			"- ./usr/share/doc/zelk-dev/examples/ruvex_sample.cpp",
			"- ./usr/share/man/man7/zelk-runtime.7.gz", "- ./usr/share/pkgconfig/zelk.pc",
			"d ./usr/", "d ./usr/include/", "d ./usr/share/", "d ./usr/share/cmake/",
			"d ./usr/share/cmake/zelk/", "d ./usr/share/doc/", "d ./usr/share/doc/zelk-dev/",
			"d ./usr/share/doc/zelk-dev/examples/",
			"d ./usr/share/doc/zelk-dev/examples/lua/",
			"d ./usr/share/doc/zelk-dev/examples/lua/debian/",
			"d ./usr/share/doc/zelk-dev/examples/lua/debian/source/",
			"d ./usr/share/man/",
			"d ./usr/share/man/man7/", "d ./usr/share/pkgconfig/"}));

	EXPECT_EQ(package_files(package(PACKAGE)), (std::vector<std::string>{
			"- ./usr/bin/zelk", "- ./usr/bin/zelk-trace", "- ./usr/bin/zelk64",
			"- ./usr/lib/zelk-trace/i386/zelk-trace.so",
			"- ./usr/lib/zelk-trace/x86_64/zelk-trace.so",
			"- ./usr/share/doc/zelk/changelog.gz", "- ./usr/share/doc/zelk/copyright",
			"- ./usr/share/man/man1/zelk-trace.1.gz", "- ./usr/share/man/man1/zelk.1.gz",
			"d ./usr/", "d ./usr/bin/", "d ./usr/lib/", "d ./usr/lib/zelk-trace/",
			"d ./usr/lib/zelk-trace/i386/", "d ./usr/lib/zelk-trace/x86_64/",
			"d ./usr/share/", "d ./usr/share/doc/", "d ./usr/share/doc/zelk/",
			"d ./usr/share/man/", "d ./usr/share/man/man1/",
			"l ./usr/share/man/man1/zelk64.1.gz"}));

	std::set<std::string> debug_files;
	for (const std::string &file : package_files(package(DEBUG_PACKAGE)))
		if (file[0] == '-')
			debug_files.insert(file.substr(2));
	std::string stage = unpack_both();
	std::set<std::string> expected = {"./usr/share/lintian/overrides/zelk-dbgsym"};
	for (const char *file : {"bin/zelk", "bin/zelk64", "bin/zelk-trace",
				 "lib/zelk-trace/i386/zelk-trace.so", "lib/zelk-trace/x86_64/zelk-trace.so"}) {
		std::string id = build_id(stage + "/usr/" + file);
		expected.insert("./usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug");
	}
	EXPECT_EQ(debug_files, expected);
	// Its description names what it holds: every shipped program's.
	EXPECT_EQ(command_output("dpkg-deb -f '" + package(DEBUG_PACKAGE) + "' Description"),
		  "debug symbols for zelk\n"
		  " The debug information of zelk, zelk64, zelk-trace and its tracing\n"
		  " libraries, which gdb finds through the build IDs of the installed files.\n");

	for (const std::string &name : {PACKAGE, DEBUG_PACKAGE, DEV_PACKAGE}) {
		std::string control = dir + "/control-" + name;
		command_output("dpkg-deb -e '" + package(name) + "' '" + control + "'");
		EXPECT_EQ(tree_of(control), (std::set<std::string>{"control", "md5sums"})) << name;
	}
}

// The package's changelog is made from CHANGELOG.md: the newest entry is
// this version's, every change is in it, and the maintainer signs it.
TEST_F(PackageTest, ChangelogIsTheProjectsOwn)
{
	std::string stage = unpack_both();
	std::string debian = command_output("zcat '" + stage + "/usr/share/doc/zelk/changelog.gz'");
	EXPECT_EQ(debian.substr(0, debian.find('\n')), "zelk (" ZELK_VERSION ") unstable; urgency=medium");
	for (const std::string &line : read_lines(ZELK_CHANGELOG))
		if (line.rfind("- ", 0) == 0) {
			EXPECT_NE(debian.find("\n  * " + line.substr(2) + "\n"), std::string::npos) << line;
		}
	EXPECT_NE(debian.find(std::string("\n -- ") + MAINTAINER + "  "), std::string::npos) << debian;
}

// The maintainer, from the setting, which wins and says so, or from the
// environment as dch reads it; with no name or no address, nothing.
TEST(DebianPackage, MaintainerIsTheSettingsOrTheEnvironmentsAsDchReadsIt)
{
	const std::string ann = "Ann Example <ann@example.org>";
	const std::string set = "Set Ting <set@example.org>";
	const std::string ignored = "-- Maintainer " + set +
				    ", from ZELK_PACKAGE_MAINTAINER; DEBFULLNAME, DEBEMAIL and EMAIL are not used\n";
	const std::string none = "\n  no maintainer: set ZELK_PACKAGE_MAINTAINER, or DEBFULLNAME and DEBEMAIL\n";
	struct Case {
		std::string setting;
		std::vector<std::string> env;
		std::string out;    // all of standard output, when it succeeds
		std::string error;  // a line of standard error, when it fails
	} cases[] = {
	    {"", {"DEBFULLNAME=Ann Example", "DEBEMAIL=ann@example.org"}, ann + "\n", ""},
	    {"", {"DEBEMAIL=" + ann}, ann + "\n", ""},
	    {"", {"DEBFULLNAME=Bea Other", "DEBEMAIL=" + ann}, "Bea Other <ann@example.org>\n", ""},
	    {"", {"EMAIL=" + ann}, ann + "\n", ""},
	    {"", {"NAME=Ann Example", "EMAIL=ann@example.org"}, ann + "\n", ""},
	    {"", {"DEBEMAIL=ann@example.org", "EMAIL=Cy Third <cy@example.org>"},
	     "Cy Third <ann@example.org>\n", ""},
	    {set, {"DEBFULLNAME=Ann Example", "DEBEMAIL=ann@example.org"}, ignored + set + "\n", ""},
	    {set, {"DEBEMAIL=" + ann}, ignored + set + "\n", ""},
	    {set, {}, set + "\n", ""},
	    {"", {}, "", none},
	    {"", {"DEBFULLNAME=Ann Example"}, "", none},
	    {"", {"DEBEMAIL=ann@example.org"}, "", none},
	    {"set@example.org", {}, "",
	     "\n  ZELK_PACKAGE_MAINTAINER is not \"Name <address>\": set@example.org\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.setting + " / " + (c.env.empty() ? "" : c.env.back()));
		Launch launch;
		launch.program = ZELK_CMAKE;
		launch.argv = {"cmake", "-DMODULE=" ZELK_MAINTAINER_MODULE, "-DSETTING=" + c.setting,
			       "-P", ZELK_PRINT_MAINTAINER};
		launch.env = {"PATH=/usr/bin:/bin"};
		launch.env.insert(launch.env.end(), c.env.begin(), c.env.end());
		Outcome outcome = run(launch);
		if (c.error.empty()) {
			EXPECT_EQ(outcome.status, 0) << outcome.err;
			EXPECT_EQ(outcome.out, c.out);
		} else {
			EXPECT_NE(outcome.status, 0);
			EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
		}
	}
}

// Neither the setting nor DEBFULLNAME and DEBEMAIL: no package, and one
// line that says what to set.
TEST(DebianPackage, WithoutAMaintainerNoPackageIsMade)
{
	std::string dir = make_temp_dir();
	for (const std::vector<std::string> &env : std::vector<std::vector<std::string>>{
		 {}, {"DEBFULLNAME=Ann Example"}, {"DEBEMAIL=ann@example.org"}}) {
		SCOPED_TRACE(env.empty() ? "nothing set" : env[0]);
		Outcome made = make_packages(dir, env);
		EXPECT_NE(made.status, 0);
		EXPECT_NE(made.err.find("\n  no maintainer: set ZELK_PACKAGE_MAINTAINER, or DEBFULLNAME and DEBEMAIL\n"),
			  std::string::npos)
		    << made.err;
		EXPECT_NE(access((dir + "/" + PACKAGE).c_str(), F_OK), 0);
	}
	remove_tree(dir);
}

// What lintian, at its most pedantic, says of these packages, but for what
// a clang build cannot help: it cannot fortify the printf family, so its
// programs call no fortified function, which lintian notes.
std::string lintian_says(const std::vector<std::string> &packages, bool show_overrides = false)
{
	Launch launch;
	launch.program = ZELK_LINTIAN;
	launch.argv = {"lintian", "--display-level", ">=pedantic", "--display-experimental"};
	if (show_overrides)
		launch.argv.push_back("--show-overrides");
	launch.argv.insert(launch.argv.end(), packages.begin(), packages.end());
	// lintian leaves files of its own in TMPDIR: one of the test's.
	std::string temp = make_temp_dir();
	launch.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "TMPDIR=" + temp};
	Outcome outcome = run(launch);
	remove_tree(temp);
	EXPECT_EQ(outcome.status, 0) << outcome.err;
	std::string said = outcome.out;
	if (std::string(ZELK_COMPILER_ID) != "GNU")
		said = std::regex_replace(said, std::regex("I: zelk: hardening-no-fortify-functions \\[usr/bin/[a-z0-9-]+\\]\n"), "");
	return said;
}

// lintian, at its most pedantic, finds nothing to say of any package.
TEST_F(PackageTest, LintianFindsNothing)
{
	if (std::string(ZELK_LINTIAN).empty())
		GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
	EXPECT_EQ(lintian_says({package(PACKAGE), package(DEBUG_PACKAGE), package(DEV_PACKAGE)}), "");
}

// The debug package's override gives its comment as the reason, and
// nothing more: not the file's licence line.
TEST_F(PackageTest, OverrideGivesItsReasonAlone)
{
	if (std::string(ZELK_LINTIAN).empty())
		GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
	EXPECT_EQ(lintian_says({package(DEBUG_PACKAGE)}, true),
		  "N: Its /usr/share/doc/zelk-dbgsym links to zelk's, the package it depends on\n"
		  "N: at the very version, made in the same build.\n"
		  "O: zelk-dbgsym: cannot-check-whether-usr-share-doc-symlink-points-to-foreign-package\n");
}

// A relation field (Depends, Breaks...) of a package in the Debian recipe's
// control file, with
// ${source:Version} as the given version and without the substitutions
// debhelper makes.
std::string recipe_relation(const std::string &name, const std::string &field, const std::string &version)
{
	const std::string start = field + ":";
	std::string depends;
	bool in_package = false, in_depends = false;
	for (const std::string &line : read_lines(ZELK_DEBIAN_DIR "/control")) {
		if (line.rfind("Package: ", 0) == 0)
			in_package = line == "Package: " + name;
		if (!in_package || line.rfind("#", 0) == 0)
			continue;
		if (line.rfind(start, 0) == 0)
			in_depends = true;
		else if (line.empty() || line[0] != ' ')
			in_depends = false;
		if (in_depends)
			depends += line.substr(line.rfind(start, 0) == 0 ? start.size() : 0);
	}
	std::vector<std::string> kept;
	std::istringstream items(depends);
	for (std::string item; std::getline(items, item, ',');) {
		item = std::regex_replace(item, std::regex("^ +| +$"), "");
		if (item.empty() || item.rfind("${misc:", 0) == 0)
			continue;
		for (size_t at; (at = item.find("${source:Version}")) != std::string::npos;)
			item.replace(at, 17, version);
		kept.push_back(item);
	}
	std::string joined;
	for (const std::string &item : kept)
		joined += (joined.empty() ? "" : ", ") + item;
	return joined;
}

// The Description of a package in the Debian recipe's control file, as
// dpkg-deb -f prints it: the summary, then the further lines as they stand.
std::string recipe_description(const std::string &name)
{
	std::string description;
	bool in_package = false;
	for (const std::string &line : read_lines(ZELK_DEBIAN_DIR "/control")) {
		if (line.rfind("Package: ", 0) == 0)
			in_package = line == "Package: " + name;
		else if (in_package && description.empty() && line.rfind("Description: ", 0) == 0)
			description = line.substr(13) + "\n";
		else if (!description.empty() && line.rfind(" ", 0) == 0)
			description += line + "\n";
		else if (!description.empty())
			break;
	}
	return description;
}

// cpack's loaders and kit are described as the recipe's are, word for word.
TEST_F(PackageTest, DescriptionsAreTheRecipes)
{
	for (const auto &[name, file] : {std::pair{"zelk", PACKAGE}, std::pair{"zelk-dev", DEV_PACKAGE}}) {
		SCOPED_TRACE(name);
		std::string described = recipe_description(name);
		EXPECT_NE(described, "");
		EXPECT_EQ(command_output("dpkg-deb -f '" + package(file) + "' Description"), described);
	}
}

// With a Debian revision the pair is a distribution's package of this
// release: VERSION-1 throughout, so that the debug package's dependency is
// met; a Debian changelog named and versioned so, beside the upstream one;
// and lintian has nothing to say but what the override explains.
TEST(DebianPackage, ADebianRevisionGivesAnInstallablePair)
{
	std::string dir = make_temp_dir();
	const std::string version = ZELK_VERSION "-1";
	Outcome made = make_packages(dir, {"DEBEMAIL=Ann Example <ann@example.org>"},
				     {"CPACK_DEBIAN_PACKAGE_RELEASE=1"});
	ASSERT_EQ(made.status, 0) << made.out << made.err;
	std::string package = dir + "/zelk_" + version + "_amd64.deb";
	std::string debug_package = dir + "/zelk-dbgsym_" + version + "_amd64.deb";
	EXPECT_EQ(command_output("dpkg-deb -f '" + package + "' Package Version"),
		  "Package: zelk\nVersion: " + version + "\n");
	EXPECT_EQ(command_output("dpkg-deb -f '" + debug_package + "' Package Version Depends"),
		  "Package: zelk-dbgsym\nVersion: " + version + "\nDepends: zelk (= " + version + ")\n");

	std::vector<std::string> docs;
	for (const std::string &file : package_files(package))
		if (file.find("/doc/") != std::string::npos || file.find("/lintian/") != std::string::npos)
			docs.push_back(file);
	EXPECT_EQ(docs, (std::vector<std::string>{
				"- ./usr/share/doc/zelk/changelog.Debian.gz",
				"- ./usr/share/doc/zelk/changelog.gz", "- ./usr/share/doc/zelk/copyright",
				"- ./usr/share/lintian/overrides/zelk", "d ./usr/share/doc/",
				"d ./usr/share/doc/zelk/", "d ./usr/share/lintian/",
				"d ./usr/share/lintian/overrides/"}));
	std::string stage = dir + "/stage";
	command_output("dpkg-deb -x '" + package + "' '" + stage + "'");
	std::string debian = command_output("zcat '" + stage + "/usr/share/doc/zelk/changelog.Debian.gz'");
	EXPECT_EQ(debian.substr(0, debian.find('\n')), "zelk (" + version + ") unstable; urgency=medium");
	EXPECT_EQ(command_output("zcat '" + stage + "/usr/share/doc/zelk/changelog.gz'"),
		  read_file(ZELK_CHANGELOG));

	std::string dev_package = dir + "/zelk-dev_" + version + "_all.deb";
	const std::string breaks = "zelk (>= " + version + ".1~), zelk (<< " + version + ")";
	EXPECT_EQ(command_output("dpkg-deb -f '" + dev_package + "' Package Version Depends Recommends Breaks"),
		  "Package: zelk-dev\nVersion: " + version + "\nRecommends: zelk\nBreaks: " + breaks + "\n");
	// The Debian recipe's zelk-dev names the loaders just so.
	EXPECT_EQ(recipe_relation("zelk-dev", "Depends", version), "");
	EXPECT_EQ(recipe_relation("zelk-dev", "Recommends", version), "zelk");
	EXPECT_EQ(recipe_relation("zelk-dev", "Breaks", version), breaks);
	docs.clear();
	for (const std::string &file : package_files(dev_package))
		if (file.find("/doc/") != std::string::npos || file.find("/lintian/") != std::string::npos)
			docs.push_back(file);
	EXPECT_EQ(docs, (std::vector<std::string>{
				"- ./usr/share/doc/zelk-dev/changelog.Debian.gz",
				"- ./usr/share/doc/zelk-dev/changelog.gz", "- ./usr/share/doc/zelk-dev/copyright",
				"- ./usr/share/doc/zelk-dev/examples/lua/CMakeLists.txt",
				"- ./usr/share/doc/zelk-dev/examples/lua/debian/changelog",
				"- ./usr/share/doc/zelk-dev/examples/lua/debian/control",
				"- ./usr/share/doc/zelk-dev/examples/lua/debian/copyright",
				"- ./usr/share/doc/zelk-dev/examples/lua/debian/rules",
				"- ./usr/share/doc/zelk-dev/examples/lua/debian/ruvex-lua.lintian-overrides",
				"- ./usr/share/doc/zelk-dev/examples/lua/debian/source/format",
				"- ./usr/share/doc/zelk-dev/examples/lua/ruvex_lua.c",
				"- ./usr/share/doc/zelk-dev/examples/ruvex-runtime.lintian-overrides",
				"- ./usr/share/doc/zelk-dev/examples/ruvex_python.cpp",
				"- ./usr/share/doc/zelk-dev/examples/ruvex_sample.cpp",
				"- ./usr/share/lintian/overrides/zelk-dev", "d ./usr/share/doc/",
				"d ./usr/share/doc/zelk-dev/", "d ./usr/share/doc/zelk-dev/examples/",
				"d ./usr/share/doc/zelk-dev/examples/lua/",
				"d ./usr/share/doc/zelk-dev/examples/lua/debian/",
				"d ./usr/share/doc/zelk-dev/examples/lua/debian/source/",
				"d ./usr/share/lintian/", "d ./usr/share/lintian/overrides/"}));
	if (!std::string(ZELK_LINTIAN).empty()) {
		EXPECT_EQ(lintian_says({package, debug_package, dev_package}), "");
	}
	remove_tree(dir);
}

// The stripped loader of the package hands over and fails exactly as the
// loader the build made.
TEST_P(PackagedLoaderTest, StrippedLoaderBehavesAsTheBuiltOne)
{
	std::string stage = unpack_both();
	std::string bin = stage + "/usr/bin/";
	std::string stripped = bin + build().name, built = bin + "built";
	copy_file(build().loader, built);
	std::string runtime = bin + install_relative_path(build());

	auto outcome_of = [&](const std::string &loader) {
		Launch launch;
		launch.program = loader;
		launch.argv = {build().name, "--help"};
		launch.env = {"A=1"};
		Outcome outcome = run(launch);
		Report report = parse_report(outcome.out);
		report.erase(std::remove_if(report.begin(), report.end(),
					    [](const auto &r) { return r.first == "self.realpath"; }),
			     report.end());
		return std::make_tuple(outcome.status, outcome.err, report);
	};
	copy_file(build().report_entry, runtime);
	EXPECT_EQ(outcome_of(stripped), outcome_of(built));
	EXPECT_EQ(std::get<0>(outcome_of(stripped)), 0);
	unlink(runtime.c_str());
	EXPECT_EQ(outcome_of(stripped), outcome_of(built));
	EXPECT_EQ(std::get<0>(outcome_of(stripped)), 1);
}

// gdb finds the installed loader's debug information in the debug-symbols
// package by its build ID, and without that package finds none.
TEST_P(PackagedLoaderTest, GdbFindsTheDebugSymbolsByBuildId)
{
	if (std::string(ZELK_GDB).empty())
		GTEST_SKIP() << "gdb is not installed (Debian package gdb)";
	std::string stage = unpack_both();
	auto info_line_main = [&](const std::string &debug_dir) {
		Launch launch;
		launch.program = ZELK_GDB;
		launch.argv = {"gdb", "-batch", "-nx", "-iex", "set debug-file-directory " + debug_dir,
			       "-ex", "info line main", stage + "/usr/bin/" + build().name};
		launch.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + dir};
		return run(launch).out;
	};
	EXPECT_NE(info_line_main(stage + "/usr/lib/debug").find(" of \"loader/zelk.cpp\" starts at address "),
		  std::string::npos);
	EXPECT_NE(info_line_main(dir + "/nowhere").find("No line number information available"),
		  std::string::npos);
}

}  // namespace
