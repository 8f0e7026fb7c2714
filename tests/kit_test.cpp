// SPDX-License-Identifier: MIT
// The kit, used as a runtime author would: zelk installed into a staged
// prefix, a small runtime project outside the tree built against it for
// both processors (through the CMake package, and through pkg-config with
// a plain compiler line), installed into the same prefix and started by the
// staged loaders.

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "loader_test.h"
#include "readelf.h"
#include "staged_install_test.h"

namespace {

// The lines of a build's output that mention marker.
std::vector<std::string> lines_with(const std::string &output, const std::string &marker)
{
	std::vector<std::string> found;
	for (const std::string &line : lines_of(output))
		if (line.find(marker) != std::string::npos)
			found.push_back(line);
	return found;
}

// A line of the linker's: its own path, then the text.
std::string linker_text(const std::string &line)
{
	size_t colon = line.find(": ");
	// "/usr/bin/ld: text" becomes "text". A line that does not start with a slash, or whose first
	// ": " does not follow "ld", comes back marked, so that a compiler's message cannot match
	// where the linker's is expected.
	if (colon == std::string::npos || line.compare(0, 1, "/") != 0 ||
	    line.compare(colon - 2, 2, "ld") != 0)
		return "(not the linker's) " + line;
	return line.substr(colon + 2);
}

// What CMake's message() printed: "CMake Error" or "CMake Warning" and the
// text, unwrapped (CMake indents it by two and breaks it at blanks).
using Messages = std::vector<std::pair<std::string, std::string>>;
Messages cmake_messages(const std::string &err)
{
	Messages messages;
	std::vector<std::string> lines = lines_of(err);
	for (size_t i = 0; i < lines.size(); i++) {
		const std::string &line = lines[i];
		if (line.rfind("CMake Error at ", 0) != 0 && line.rfind("CMake Warning at ", 0) != 0)
			continue;
		std::string text;
		while (i + 1 < lines.size() && lines[i + 1].rfind("  ", 0) == 0)
			text += (text.empty() ? "" : " ") + lines[++i].substr(2);
		messages.emplace_back(line.substr(0, line.find(" at ")), text);
	}
	return messages;
}

// prefix is zelk's staged install and the runtime's; work, the runtime's
// build.
class KitTest : public StagedInstallTest {
protected:

	// What each staged loader starts: the runtime says what it was handed.
	void expect_each_loader_starts(const std::string &kind) const
	{
		for (const Build &build : all_builds()) {
			SCOPED_TRACE(build.name);
			std::string loader = prefix + "/bin/" + build.name;
			Launch launch;
			launch.program = loader;
			launch.argv = {loader, "one", "two words"};
			launch.env = {"ZELK_KIT_TEST=seen"};
			Outcome outcome = run(launch);
			EXPECT_EQ(outcome.status, 0);
			EXPECT_EQ(outcome.err, "");
			EXPECT_EQ(outcome.out, kind + " runtime (" + processor_dir(build) + ") has the process\n"
					       "argv[0]: " + loader + "\n"
					       "argv[1]: one\n"
					       "argv[2]: two words\n"
					       "ZELK_KIT_TEST: seen\n"
					       "zelk_main_preload_info: found, zero\n"
					       "opened as: " + prefix + "/bin/" + install_relative_path(build) + "\n");
		}
	}
};

std::string replaced(std::string text, const std::string &from, const std::string &to);

// Every file and directory under root, relative to it.
std::string tree_listing(const std::string &root)
{
	// -mindepth 1 leaves out root itself, and sorting in the C locale makes the order the same on
	// every machine. The path stands in single quotes, so it may hold blanks but not a single
	// quote.
	return command_output("cd '" + root + "' && find . -mindepth 1 | LC_ALL=C sort");
}

// Shared by the messages expected from the linker and from the check script, so a change of
// wording in the kit has to be made here too.
const char *const entry_fix =
    "define void __zelk_main(int argc, char **argv, char **envp) in a file that includes <zelk.h>";

TEST_F(KitTest, CMakePackageBuildsAndInstallsARuntimeForEachLoader)
{
	std::string build = work + "/build";
	// The environment's flags name one processor; the kit's own win.
	Outcome configured = tool({ZELK_CMAKE, "-S", ZELK_KIT_FIXTURES "/cmake_runtime", "-B", build,
				   "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_INSTALL_PREFIX=" + prefix,
				   "-DCMAKE_CXX_COMPILER=" ZELK_CXX_COMPILER},
				  {"CXXFLAGS=-m64", "LDFLAGS=-m64"});
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	EXPECT_EQ(read_file(build + "/zelk-places.txt"),
		  "zelk_PREFIX=" + prefix + "\n"
		  "zelk_INCLUDE_DIR=" + prefix + "/include\n"
		  "zelk_LOADER_i386=" + prefix + "/bin/zelk\n"
		  "zelk_LOADER_x86_64=" + prefix + "/bin/zelk64\n"
		  "zelk_RUNTIMEDIR_i386=" + prefix + "/lib32/zelk/i386-unix\n"
		  "zelk_RUNTIMEDIR_x86_64=" + prefix + "/lib64/zelk/x86_64-unix\n"
		  "zelk_RUNTIME_INSTALL_DIR_i386=lib32/zelk/i386-unix\n"
		  "zelk_RUNTIME_INSTALL_DIR_x86_64=lib64/zelk/x86_64-unix\n");
	// Installed where zelk is: nothing to warn of.
	EXPECT_EQ(configured.err, "");
	Outcome built = tool({ZELK_CMAKE, "--build", build});
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	EXPECT_EQ(built.err, "");

	// Each runtime in its own component, and nothing else in it.
	struct Component {
		const char *processor;
		const char *listing;
	} components[] = {
	    {"i386", "./lib32\n./lib32/zelk\n./lib32/zelk/i386-unix\n./lib32/zelk/i386-unix/ruvex.so\n"},
	    {"x86_64", "./lib64\n./lib64/zelk\n./lib64/zelk/x86_64-unix\n./lib64/zelk/x86_64-unix/ruvex.so\n"},
	};
	for (const Component &c : components) {
		SCOPED_TRACE(c.processor);
		std::string stage = work + "/component-" + c.processor;
		Outcome staged = tool({ZELK_CMAKE, "--install", build, "--prefix", stage,
				       "--component", std::string("runtime_") + c.processor});
		ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
		EXPECT_EQ(tree_listing(stage), c.listing);
	}
	Outcome installed = tool({ZELK_CMAKE, "--install", build});
	ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
	expect_each_loader_starts("cmake");
}

// What an install says, one install after another of a build configured
// for zelk's prefix: where it goes when that is no prefix a loader of this
// zelk reads (a prefix changed by --prefix), and which runtime it replaces
// when this build did not install the one there.  Every message, pinned.
TEST_F(KitTest, InstallSaysWhereNoLoaderLooksAndWhatItReplaces)
{
	std::string build = work + "/build";
	Outcome configured = configure("cmake_runtime", build, {"-DCMAKE_INSTALL_PREFIX=" + prefix});
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	EXPECT_EQ(configured.err, "");
	Outcome built = tool({ZELK_CMAKE, "--build", build});
	ASSERT_EQ(built.status, 0) << built.out << built.err;

	const std::string other = work + "/other prefix";
	const std::string runtime64 = prefix + "/lib64/zelk/x86_64-unix/ruvex.so";
	const std::string prefix_link = work + "/link to the prefix";
	ASSERT_EQ(symlink(prefix.c_str(), prefix_link.c_str()), 0);
	const struct {
		const char *what;
		std::vector<std::string> options, env;
		bool another_runtime_there;  // one this build did not install is at runtime64
		Messages messages;
	} installs[] = {
	    {.what = "into a prefix changed at install",
	     .options = {"--prefix", other},
	     .env = {},
	     .another_runtime_there = false,
	     .messages = {{"CMake Warning", "zelk_add_runtime(runtime64): installing into " + other +
						", but zelk is installed in " + prefix +
						", and its loaders do not look in " + other +
						": install with --prefix " + prefix}}},
	    {.what = "staged", .options = {}, .env = {"DESTDIR=" + work + "/stage"},
	     .another_runtime_there = false, .messages = {}},
	    {.what = "nothing there yet", .options = {}, .env = {}, .another_runtime_there = false, .messages = {}},
	    {.what = "its own again", .options = {}, .env = {}, .another_runtime_there = false, .messages = {}},
	    {.what = "stripped, over its own", .options = {"--strip"}, .env = {},
	     .another_runtime_there = false, .messages = {}},
	    // What it installed elsewhere since, or through another name of
	    // the prefix, leaves its own the runtime at this place.
	    {.what = "into the changed prefix again",
	     .options = {"--prefix", other},
	     .env = {},
	     .another_runtime_there = false,
	     .messages = {{"CMake Warning", "zelk_add_runtime(runtime64): installing into " + other +
						", but zelk is installed in " + prefix +
						", and its loaders do not look in " + other +
						": install with --prefix " + prefix}}},
	    {.what = "unstripped, over its own stripped one, after an install elsewhere",
	     .options = {}, .env = {}, .another_runtime_there = false, .messages = {}},
	    {.what = "stripped, through a link to the prefix", .options = {"--prefix", prefix_link, "--strip"},
	     .env = {}, .another_runtime_there = false, .messages = {}},
	    {.what = "unstripped, over what it installed through the link",
	     .options = {}, .env = {}, .another_runtime_there = false, .messages = {}},
	    {.what = "over another's",
	     .options = {},
	     .env = {},
	     .another_runtime_there = true,
	     .messages = {{"CMake Warning", "zelk_add_runtime(runtime64): replacing " + runtime64 +
						", a runtime that this build did not install there"}}},
	    {.what = "its own once more", .options = {}, .env = {}, .another_runtime_there = false, .messages = {}},
	};
	for (const auto &install : installs) {
		SCOPED_TRACE(install.what);
		if (install.another_runtime_there)
			std::ofstream(runtime64) << "another project's runtime\n";
		std::vector<std::string> argv = {ZELK_CMAKE, "--install", build};
		argv.insert(argv.end(), install.options.begin(), install.options.end());
		Outcome installed = tool(argv, install.env);
		EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
		EXPECT_EQ(cmake_messages(installed.err), install.messages) << installed.err;
	}
	expect_each_loader_starts("cmake");
}

// An install before the build says what CMake says of any file not built,
// and leaves the runtime at the place as it was.
TEST_F(KitTest, InstallBeforeTheBuildReplacesNothing)
{
	std::string build = work + "/build";
	Outcome configured = configure("configure_cases", build,
				       {"-DCALLS=zelk_add_runtime(runtime64 PROCESSOR x86_64 SOURCES ${source})",
					"-DCMAKE_INSTALL_PREFIX=" + prefix});
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	const std::string dir = prefix + "/lib64/zelk/x86_64-unix";
	ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
	std::ofstream(dir + "/ruvex.so") << "another project's runtime\n";
	Outcome installed = tool({ZELK_CMAKE, "--install", build});
	EXPECT_EQ(installed.status, 1);
	EXPECT_EQ(cmake_messages(installed.err),
		  (Messages{{"CMake Error", "file INSTALL cannot find \"" + build +
						"/x86_64-unix/ruvex.so\": No such file or directory."}}))
	    << installed.err;
	EXPECT_EQ(read_file(dir + "/ruvex.so"), "another project's runtime\n");
}

// An install by a user who cannot remove another's runtime from its
// directory stops there, saying so, and leaves it as it was.  (Root drops
// to uid 65534 for the install, since root removes what it likes.)
TEST_F(KitTest, InstallThatCannotReplaceAnothersRuntimeStops)
{
	std::string tree = make_public_temp_dir();
	std::string build = tree + "/build";
	Outcome configured = configure("configure_cases", build,
				       {"-DCALLS=zelk_add_runtime(runtime64 PROCESSOR x86_64 SOURCES ${source})",
					"-DCMAKE_INSTALL_PREFIX=" + prefix});
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	Outcome built = tool({ZELK_CMAKE, "--build", build});
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	const std::string dir = prefix + "/lib64/zelk/x86_64-unix";
	const std::string runtime64 = dir + "/ruvex.so";
	ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
	std::ofstream(runtime64) << "another project's runtime\n";
	ASSERT_EQ(chmod(dir.c_str(), 0555), 0);

	Launch launch;
	launch.program = ZELK_CMAKE;
	launch.argv = {ZELK_CMAKE, "--install", build};
	launch.env = {"PATH=/usr/bin:/bin", "HOME=" + tree, "LC_ALL=C"};
	launch.cwd = tree;
	launch.as_nobody = geteuid() == 0;
	Outcome installed = run(launch);
	EXPECT_EQ(installed.status, 1);
	EXPECT_EQ(cmake_messages(installed.err),
		  (Messages{{"CMake Error", "zelk_add_runtime(runtime64): cannot replace " + runtime64 +
						", a runtime that this build did not install there: this user "
						"cannot remove it from its directory"}}))
	    << installed.err;
	EXPECT_EQ(read_file(runtime64), "another project's runtime\n");
	chmod(dir.c_str(), 0755);
	remove_tree(tree);
}

// A multi-configuration generator puts what it builds in a directory per
// configuration: the kit's runtimes stay where the loaders look.
TEST_F(KitTest, MultiConfigurationBuildKeepsEachRuntimeWhereTheLoaderLooks)
{
	if (access("/usr/bin/ninja", X_OK) != 0)
		GTEST_SKIP() << "no ninja (ninja-build; bash scripts/setup --tests installs it)";
	std::string build = work + "/build";
	Outcome configured = tool({ZELK_CMAKE, "-G", "Ninja Multi-Config", "-S", ZELK_KIT_FIXTURES "/cmake_runtime",
				   "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_INSTALL_PREFIX=" + prefix,
				   "-DCMAKE_CXX_COMPILER=" ZELK_CXX_COMPILER});
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	for (const std::string config : {"Debug", "Release"}) {
		SCOPED_TRACE(config);
		Outcome built = tool({ZELK_CMAKE, "--build", build, "--config", config});
		ASSERT_EQ(built.status, 0) << built.out << built.err;
		for (const Build &build_of : all_builds()) {
			std::string library = build + "/" + processor_dir(build_of) + "/ruvex.so";
			EXPECT_EQ(access(library.c_str(), F_OK), 0) << library;
			std::string loader = prefix + "/bin/" + build_of.name;
			Launch launch;
			launch.program = loader;
			launch.argv = {loader};
			launch.env = {"ZELKDLLPATH=" + build};
			Outcome started = run(launch);
			EXPECT_EQ(started.status, 0) << started.err;
			EXPECT_NE(started.out.find("opened as: " + library + "\n"), std::string::npos) << started.out;
		}
	}
}

// With a multi-configuration generator, a second runtime moved apart by
// its LIBRARY_OUTPUT_DIRECTORY, as the kit's message says, or by each
// configuration's own, builds there in every configuration; one moved for
// some configurations alone is refused for the others.
TEST_F(KitTest, MultiConfigurationRuntimeMovesWithItsOutputDirectory)
{
	if (access("/usr/bin/ninja", X_OK) != 0)
		GTEST_SKIP() << "no ninja (ninja-build; bash scripts/setup --tests installs it)";
	const std::string two = "zelk_add_runtime(first PROCESSOR x86_64 SOURCES ${source})\n"
				"zelk_add_runtime(second PROCESSOR x86_64 NO_INSTALL SOURCES ${source})\n";
	const std::string apart = "${CMAKE_BINARY_DIR}/apart/x86_64-unix";
	const struct {
		const char *what;
		std::string calls;
		Messages messages;  // <build> for the build directory
	} cases[] = {
	    {.what = "LIBRARY_OUTPUT_DIRECTORY",
	     .calls = two + "set_target_properties(second PROPERTIES LIBRARY_OUTPUT_DIRECTORY " + apart + ")",
	     .messages = {}},
	    {.what = "LIBRARY_OUTPUT_DIRECTORY_<CONFIG> of each",
	     .calls = two + "foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)\n"
			    "  set_target_properties(second PROPERTIES LIBRARY_OUTPUT_DIRECTORY_${config} " +
		      apart + ")\nendforeach()",
	     .messages = {}},
	    {.what = "LIBRARY_OUTPUT_DIRECTORY_DEBUG alone",
	     .calls = two + "set_target_properties(second PROPERTIES LIBRARY_OUTPUT_DIRECTORY_DEBUG " + apart + ")",
	     .messages = {{"CMake Error", "zelk_add_runtime(second): first builds <build>/x86_64-unix/ruvex.so "
					  "already: give one of them a LIBRARY_OUTPUT_DIRECTORY of its own"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string build = work + "/build";
		remove_tree(build);
		Outcome configured = configure("configure_cases", build,
					       {"-G", "Ninja Multi-Config", "-DCALLS=" + c.calls,
						"-DCMAKE_INSTALL_PREFIX=" + prefix});
		Messages expected;
		for (const auto &[kind, text] : c.messages)
			expected.emplace_back(kind, replaced(text, "<build>", build));
		EXPECT_EQ(cmake_messages(configured.err), expected) << configured.err;
		if (!c.messages.empty()) {
			EXPECT_EQ(configured.status, 1);
			continue;
		}
		ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
		for (const std::string config : {"Debug", "Release"}) {
			SCOPED_TRACE(config);
			Outcome built = tool({ZELK_CMAKE, "--build", build, "--config", config});
			ASSERT_EQ(built.status, 0) << built.out << built.err;
			EXPECT_EQ(command_output("cd '" + build + "' && find . -name ruvex.so | LC_ALL=C sort"),
				  "./apart/x86_64-unix/ruvex.so\n./x86_64-unix/ruvex.so\n");
		}
	}
}

TEST_F(KitTest, PkgConfigAndAPlainCompilerLineBuildARuntimeForEachLoader)
{
	// Only the staged zelk.pc, whatever the machine has installed.
	const std::string libdir = "PKG_CONFIG_LIBDIR=" + prefix + "/share/pkgconfig";
	// Returns the output even when pkg-config fails, so the caller's comparison is reported next
	// to the bad status.
	auto asked = [&](const std::string &what) {
		Outcome outcome = tool({ZELK_PKG_CONFIG, what, "zelk"}, {libdir});
		EXPECT_EQ(outcome.status, 0) << outcome.err;
		return outcome.out;
	};
	// The blank before the newline belongs to what pkg-config prints for flags. Its answers to
	// --variable have none.
	EXPECT_EQ(asked("--cflags"), "-I" + prefix + "/include \n");
	EXPECT_EQ(asked("--variable=runtimedir_i386"), prefix + "/lib32/zelk/i386-unix\n");
	EXPECT_EQ(asked("--variable=runtimedir_x86_64"), prefix + "/lib64/zelk/x86_64-unix\n");
	EXPECT_EQ(asked("--variable=loader_i386"), prefix + "/bin/zelk\n");
	EXPECT_EQ(asked("--variable=loader_x86_64"), prefix + "/bin/zelk64\n");
	EXPECT_EQ(asked("--variable=runtime_i386"), prefix + "/lib32/zelk/i386-unix/ruvex.so\n");
	EXPECT_EQ(asked("--variable=runtime_x86_64"), prefix + "/lib64/zelk/x86_64-unix/ruvex.so\n");
	EXPECT_EQ(asked("--variable=check_runtime"), prefix + "/share/cmake/zelk/zelk-check-runtime\n");
	EXPECT_EQ(asked("--variable=cmake_toolchain_i386"),
		  prefix + "/share/cmake/zelk/toolchain-i386.cmake\n");
	// No -l option is expected. A shared library may normally keep undefined symbols until it is
	// loaded, and --no-undefined makes them errors at the link. The .ld file is handed to the
	// linker as an input of its own.
	EXPECT_EQ(asked("--libs"), "-Wl,--no-undefined " + prefix + "/share/cmake/zelk/zelk-entry.ld \n");
	EXPECT_EQ(asked("--modversion"), ZELK_VERSION "\n");

	// Given no processor, the script builds and installs the runtimes for both, which the check of
	// both loaders at the end relies on.
	Outcome built = tool({"/bin/sh", ZELK_KIT_FIXTURES "/pkgconfig_runtime/build.sh"},
			     {libdir, "CC=" ZELK_C_COMPILER});
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	EXPECT_EQ(built.out + built.err, "");
	expect_each_loader_starts("pkg-config");
}

// Without the kit, the install line fails rather than write /ruvex.so.  Run
// as uid 65534 where we are root, so that a line that does try to write
// there fails too, but says so.
TEST_F(KitTest, PkgConfigInstallLineFailsWithoutTheKit)
{
	std::string dir = make_public_temp_dir();
	make_dirs(dir + "/x86_64-unix");
	// Left empty, so that pkg-config finds no zelk and prints no path.
	make_dirs(dir + "/pkgconfig");
	// install copies bytes without looking at them, so any readable file will do as the library.
	copy_file(ZELK_KIT_FIXTURES "/pkgconfig_runtime/runtime.c", dir + "/x86_64-unix/ruvex.so");
	Launch launch;
	launch.program = "/bin/sh";
	// The quotes matter: with them the empty answer reaches install as an empty destination, which
	// it cannot create. Without them the argument would vanish and install would fail for a
	// different reason.
	launch.argv = {"/bin/sh", "-c",
		       "install -D -m 0644 x86_64-unix/ruvex.so "
		       "\"$(pkg-config --variable=runtime_x86_64 zelk)\""};
	launch.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "PKG_CONFIG_LIBDIR=" + dir + "/pkgconfig"};
	launch.cwd = dir;
	launch.as_nobody = geteuid() == 0;
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.status, 1);
	EXPECT_EQ(outcome.err, "install: cannot create regular file '': No such file or directory\n");
	// The listing is what the test set up and no more, so the failed line left nothing behind.
	EXPECT_EQ(tree_listing(dir), "./pkgconfig\n./x86_64-unix\n./x86_64-unix/ruvex.so\n");
	remove_tree(dir);
}

// A runtime that links a real library, zlib, for each processor: one
// configure per processor, the i386 one with the kit's toolchain file and
// nothing else, started by the staged loaders from its build directory and
// then installed.
class DependencyTest : public KitTest, public ::testing::WithParamInterface<int> {};

TEST_P(DependencyTest, RuntimeLinkingZlibBuildsAndRunsOneConfigurePerProcessor)
{
	const Build &build_of = build_for(GetParam());
	const bool i386 = build_of.processor == std::string("i386");
	Outcome found = tool({ZELK_PKG_CONFIG, "--exists", "zlib"},
			     {std::string("PKG_CONFIG_LIBDIR=/usr/lib/") + build_of.processor + "-linux-gnu/pkgconfig"});
	if (found.status != 0)
		GTEST_SKIP() << "no zlib development files for " << build_of.name << " (zlib1g-dev"
			     << (i386 ? ":i386" : "") << "; bash scripts/setup --tests installs it)";

	std::string build = work + "/build";
	std::vector<std::string> options = {"-DCMAKE_INSTALL_PREFIX=" + prefix};
	if (i386)
		options.push_back("-DCMAKE_TOOLCHAIN_FILE=" + prefix + "/share/cmake/zelk/toolchain-i386.cmake");
	Outcome configured = configure("zlib_runtime", build, options);
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	EXPECT_EQ(configured.err, "");
	EXPECT_EQ(read_file(build + "/processor.txt"), i386 ? "i686 i386 4\n" : "x86_64 x86_64 8\n");
	Outcome built = tool({ZELK_CMAKE, "--build", build, "--verbose"});
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	EXPECT_EQ(built.err, "");
	// The compile and the link name the processor once each, whether the
	// toolchain file's flags or the kit's own name it.
	std::vector<std::string> named_processors;
	for (const std::string &line : lines_of(built.out)) {
		if (line.rfind(ZELK_C_COMPILER " ", 0) != 0)
			continue;
		std::string named;
		const std::regex option("(^| )(-m32|-m64)(?= |$)");
		for (auto match = std::sregex_iterator(line.begin(), line.end(), option);
		     match != std::sregex_iterator(); ++match)
			named += (named.empty() ? "" : " ") + (*match)[2].str();
		named_processors.push_back(named);
	}
	const std::string own = i386 ? "-m32" : "-m64";
	EXPECT_EQ(named_processors, std::vector<std::string>({own, own})) << built.out;
	std::string built_library = build + "/" + processor_dir(build_of) + "/ruvex.so";
	EXPECT_EQ(needed_libraries(built_library), (std::vector<std::string>{"libz.so.1", "libc.so.6"}));

	std::string loader = prefix + "/bin/" + build_of.name;
	auto started = [&](const std::vector<std::string> &env, const std::string &library) {
		SCOPED_TRACE(library);
		Launch launch;
		launch.program = loader;
		launch.argv = {loader, "squeeze me"};
		launch.env = env;
		Outcome outcome = run(launch);
		EXPECT_EQ(outcome.status, 0);
		EXPECT_EQ(outcome.err, "");
		EXPECT_EQ(outcome.out, "zlib runtime (" + processor_dir(build_of) + ") has the process\n"
				       "zlib: library as its header\n"
				       "crc32: 1677daa6\n"
				       "round trip: squeeze me\n"
				       "opened as: " + library + "\n");
	};
	started({"ZELKDLLPATH=" + build}, built_library);
	Outcome installed = tool({ZELK_CMAKE, "--install", build});
	ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
	started({}, prefix + "/bin/" + install_relative_path(build_of));
}

INSTANTIATE_TEST_SUITE_P(Kit, DependencyTest, ::testing::ValuesIn(all_bits()),
			 [](const ::testing::TestParamInfo<int> &row) {
				 return std::string(build_for(row.param).name);
			 });

// zelk-dev's whole example of a runtime that links a library Debian builds
// per architecture, Lua 5.4, as installed: configured for one processor, it
// builds, and that processor's loader runs a script through it, passes the
// script's failure on, and says how it is used.
class LuaExampleTest : public KitTest, public ::testing::WithParamInterface<int> {};

TEST_P(LuaExampleTest, InstalledExampleRunsAScript)
{
	const Build &build_of = build_for(GetParam());
	const bool i386 = build_of.bits == 32;
	Outcome found = tool({ZELK_PKG_CONFIG, "--exists", "lua5.4"},
			     {std::string("PKG_CONFIG_LIBDIR=/usr/lib/") +
			      (i386 ? "i386" : "x86_64") + "-linux-gnu/pkgconfig"});
	if (found.status != 0)
		GTEST_SKIP() << "no Lua 5.4 development files for " << build_of.name << " (liblua5.4-dev"
			     << (i386 ? ":i386" : "") << "; bash scripts/setup --tests installs it)";

	std::string build = work + "/build";
	std::vector<std::string> options = {"-DCMAKE_INSTALL_PREFIX=" + prefix};
	if (i386)
		options.push_back("-DCMAKE_TOOLCHAIN_FILE=" + prefix + "/share/cmake/zelk/toolchain-i386.cmake");
	Outcome configured = configure_source(prefix + "/share/doc/zelk-dev/examples/lua", build, options);
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	EXPECT_EQ(configured.err, "");
	Outcome built = tool({ZELK_CMAKE, "--build", build});
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	EXPECT_EQ(built.err, "");

	const std::string loader = prefix + "/bin/" + build_of.name;
	const std::string hello = work + "/hello.lua", failing = work + "/failing.lua";
	std::ofstream(hello) << "print(_VERSION .. \" runs \" .. arg[0] .. \" with \" .. table.concat(arg, \"|\", 1) ..\n"
			  "      \"; size_t of \" .. string.packsize(\"T\") .. \" bytes\")\n";
	std::ofstream(failing) << "error(\"no such thing\")\n";
	struct Case {
		const char *what;
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
	    {"a script with arguments", {hello, "one", "two words"}, 0,
	     "Lua 5.4 runs " + hello + " with one|two words; size_t of " + (i386 ? "4" : "8") + " bytes\n", ""},
	    {"a script that fails", {failing}, 1, "", loader + ": " + failing + ":1: no such thing\n"},
	    {"no script", {}, 2, "", loader + ": usage: " + loader + " SCRIPT [ARG...]\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Launch launch;
		launch.program = loader;
		launch.argv = {loader};
		launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
		launch.env = {"ZELKDLLPATH=" + build};
		Outcome outcome = run(launch);
		EXPECT_EQ(outcome.status, c.status);
		EXPECT_EQ(outcome.out, c.out);
		EXPECT_EQ(outcome.err, c.err);
	}
}

INSTANTIATE_TEST_SUITE_P(Kit, LuaExampleTest, ::testing::Values(32, 64),
			 [](const ::testing::TestParamInfo<int> &row) {
				 return std::string(build_for(row.param).name);
			 });

// The check after the link against the forms a runtime exports its entry
// in: plain, or by a version script, which gives it a version of its own.
// It passes what the loader's look-up finds, and only that.
struct ExportForm {
	const char *name;
	const char *version_script;  // none when empty
	bool found;                  // by the loader, so by the check
};

// In the last row the script exports only other, so __zelk_main falls under "local: *" and is
// absent from the dynamic symbols. The anonymous version exports the entry without a version name.
const ExportForm export_forms[] = {
    {.name = "Plain", .version_script = "", .found = true},
    {.name = "NamedVersion", .version_script = "RUVEX_1.0 { global: __zelk_main; local: *; };", .found = true},
    {.name = "AnonymousVersion", .version_script = "{ global: __zelk_main; local: *; };", .found = true},
    {.name = "LocalByTheScript", .version_script = "RUVEX_1.0 { global: other; local: *; };", .found = false},
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failure would show the row as
// raw bytes.
void PrintTo(const ExportForm &row, std::ostream *os)
{
	*os << row.name;
}

class ExportFormTest : public KitTest, public ::testing::WithParamInterface<ExportForm> {};

TEST_P(ExportFormTest, CheckPassesWhatTheLoaderFinds)
{
	const ExportForm &form = GetParam();
	// The temporary stream closes at the end of the statement, so the file is complete before the
	// compiler reads it. The function other is there for the script that names it.
	std::ofstream(work + "/runtime.c")
	    << "#include <stdio.h>\n#include <stdlib.h>\n#include <zelk.h>\n"
	       "void other(void) {}\n"
	       "void __zelk_main(int argc, char **argv, char **envp)\n"
	       "{ (void)argc; (void)argv; (void)envp; puts(\"runs\"); exit(0); }\n";
	// Takes only the include directory from the kit, not its linker script, so a hidden entry
	// still links and is left for the loader and the check to find.
	std::vector<std::string> cc = {ZELK_C_COMPILER, "-shared", "-fPIC", "-I" + prefix + "/include",
				       "-o", "x86_64-unix/ruvex.so", "runtime.c"};
	if (*form.version_script != '\0') {
		std::ofstream(work + "/runtime.map") << form.version_script << "\n";
		cc.push_back("-Wl,--version-script=runtime.map");
	}
	// The compiler does not create the directory of its output file, so it must exist before the
	// build.
	ASSERT_EQ(mkdir((work + "/x86_64-unix").c_str(), 0755), 0);
	Outcome built = tool(cc);
	ASSERT_EQ(built.status, 0) << built.out << built.err;

	std::string loader = prefix + "/bin/zelk64";
	Launch launch;
	launch.program = loader;
	launch.argv = {loader};
	launch.env = {"ZELKDLLPATH=" + work};
	// The loader runs before the check, because the check deletes a library it rejects and the
	// loader would then have nothing to judge.
	Outcome started = run(launch);
	EXPECT_EQ(started.status, form.found ? 0 : 1);
	EXPECT_EQ(started.out, form.found ? "runs\n" : "");

	// The path is relative to the work directory, where tool() runs, and the check's message
	// repeats it as given.
	Outcome checked = tool({"/bin/sh", prefix + "/share/cmake/zelk/zelk-check-runtime", "x86_64-unix/ruvex.so"});
	EXPECT_EQ(checked.status, form.found ? 0 : 1);
	EXPECT_EQ(checked.err, form.found ? "" : "zelk-check-runtime: x86_64-unix/ruvex.so does not export __zelk_main: " +
						     std::string(entry_fix) + ", which exports it even under -fvisibility=hidden\n");
	// A library that passes is left in place, and one that fails is gone.
	EXPECT_EQ(access((work + "/x86_64-unix/ruvex.so").c_str(), F_OK) == 0, form.found);
}

INSTANTIATE_TEST_SUITE_P(Kit, ExportFormTest, ::testing::ValuesIn(export_forms),
			 [](const ::testing::TestParamInfo<ExportForm> &row) {
				 return std::string(row.param.name);
			 });

// zelk_promote_runtime, from plain C: without it the runtime's plug-in does
// not open; with it, it does, and a second call changes nothing.
TEST_F(KitTest, PromotionPutsTheRuntimeInTheGlobalScopeForItsPlugIns)
{
	std::string build = work + "/build";
	Outcome configured = configure("promotion", build);
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	Outcome built = tool({ZELK_CMAKE, "--build", build});
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	for (const Build &build_of : all_builds()) {
		SCOPED_TRACE(build_of.name);
		std::string loader = prefix + "/bin/" + build_of.name;
		std::string plugin = build + "/plugin-" + build_of.processor + "/plugin.so";
		Launch launch;
		launch.program = loader;
		launch.argv = {loader};
		launch.env = {"ZELKDLLPATH=" + build, "RUVEX_PLUGIN=" + plugin};
		Outcome alone = run(launch);
		EXPECT_EQ(alone.status, 1);
		EXPECT_EQ(alone.out, "plug-in: " + plugin + ": undefined symbol: ruvex_answer\n");
		EXPECT_EQ(alone.err, "");
		launch.argv = {loader, "promote"};
		Outcome promoted = run(launch);
		EXPECT_EQ(promoted.status, 0);
		EXPECT_EQ(promoted.out, "promoted: (null)\npromoted again: (null)\nplug-in: 43\n");
		EXPECT_EQ(promoted.err, "");
	}
}

// A runtime the loader would pass by, or not find the entry of, fails its
// build, with the fix named, through the CMake package and through
// pkg-config, for each processor; and nothing is left to install.
struct EntryMistake {
	const char *name;
	const char *source;  // in tests/kit/entry_mistakes
	const char *marker;  // what the lines of the failure mention
	bool at_link;        // the linker says it, else the check after it
};

// Only the hidden entry passes the link: it is defined under the right C name, which satisfies the
// linker, but it is not exported, which only a look at the finished library shows.
const EntryMistake entry_mistakes[] = {
    {.name = "Misspelled", .source = "misspelled.cpp", .marker = "__zelk_main", .at_link = true},
    {.name = "MangledCxx", .source = "mangled.cpp", .marker = "__zelk_main", .at_link = true},
    {.name = "CxxOverload", .source = "overload.cpp", .marker = "__zelk_main", .at_link = true},
    {.name = "HiddenVisibility", .source = "hidden.cpp", .marker = "__zelk_main", .at_link = false},
    {.name = "UnresolvedSymbol", .source = "unresolved.cpp", .marker = "ruvex_gc_start", .at_link = true},
};

void PrintTo(const EntryMistake &row, std::ostream *os)
{
	*os << row.source;
}

std::string expected_text(const EntryMistake &mistake, const std::string &library)
{
	// Tested before at_link, which is true for this row as well, because here the linker's own
	// message is expected and not the kit's.
	if (std::string(mistake.marker) == "ruvex_gc_start")
		return "undefined reference to `ruvex_gc_start'";
	if (mistake.at_link)
		return std::string("the runtime defines no __zelk_main: ") + entry_fix;
	return "zelk-check-runtime: " + library + " does not export __zelk_main: " + entry_fix +
	       ", which exports it even under -fvisibility=hidden";
}

// What a failed build said about the mistake: the linker's line with its
// own path taken off (the unresolved symbol's: only its end), or the check's.
std::vector<std::string> said(const EntryMistake &mistake, const std::string &output)
{
	std::vector<std::string> lines = lines_with(output, mistake.marker);
	for (std::string &line : lines) {
		// What comes before the message names object files and places that differ between builds,
		// so it is cut off. A line without the phrase is kept whole, so that it shows up in the
		// failed comparison.
		if (std::string(mistake.marker) == "ruvex_gc_start") {
			size_t at = line.find("undefined reference");
			line = at == std::string::npos ? line : line.substr(at);
		} else if (mistake.at_link) {
			line = linker_text(line);
		}
	}
	return lines;
}

class EntryMistakeTest : public KitTest, public ::testing::WithParamInterface<EntryMistake> {};

TEST_P(EntryMistakeTest, FailsTheCMakeBuild)
{
	const EntryMistake &mistake = GetParam();
	std::string build = work + "/build";
	Outcome configured = configure("entry_mistakes", build,
				       {std::string("-DENTRY_SOURCE=") + mistake.source});
	ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
	for (const Build &build_of : all_builds()) {
		SCOPED_TRACE(build_of.processor);
		// The project's targets are named by bits.
		std::string target = "runtime" + std::to_string(build_of.bits);
		std::string library = build + "/" + processor_dir(build_of) + "/ruvex.so";
		// Twice: what failed is not taken as built the second time.
		for (int round = 0; round < 2; round++) {
			Outcome built = tool({ZELK_CMAKE, "--build", build, "--target", target});
			EXPECT_NE(built.status, 0);
			EXPECT_EQ(said(mistake, built.out + built.err),
				  std::vector<std::string>{expected_text(mistake, library)})
			    << built.out << built.err;
			EXPECT_NE(access(library.c_str(), F_OK), 0);
		}
	}
}

TEST_P(EntryMistakeTest, FailsThePkgConfigBuild)
{
	const EntryMistake &mistake = GetParam();
	for (const Build &build_of : all_builds()) {
		SCOPED_TRACE(build_of.processor);
		Outcome built = tool({"/bin/sh", ZELK_KIT_FIXTURES "/pkgconfig_runtime/build.sh", build_of.processor},
				     {"PKG_CONFIG_LIBDIR=" + prefix + "/share/pkgconfig",
				      "CXX=" ZELK_CXX_COMPILER,
				      std::string("SOURCE=" ZELK_KIT_FIXTURES "/entry_mistakes/") + mistake.source});
		EXPECT_NE(built.status, 0);
		std::string library = processor_dir(build_of) + "/ruvex.so";
		EXPECT_EQ(said(mistake, built.out + built.err),
			  std::vector<std::string>{expected_text(mistake, library)})
		    << built.out << built.err;
		EXPECT_NE(access((work + "/" + library).c_str(), F_OK), 0);
	}
	// Nothing installed.
	EXPECT_NE(access((prefix + "/lib32").c_str(), F_OK), 0);
	EXPECT_NE(access((prefix + "/lib64").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Kit, EntryMistakeTest, ::testing::ValuesIn(entry_mistakes),
			 [](const ::testing::TestParamInfo<EntryMistake> &row) {
				 return std::string(row.param.name);
			 });

// What zelk_add_runtime refuses, or warns of, when the project is
// configured: the calls (with ${source} a runtime's source), and every
// message CMake printed.
struct ConfigureCase {
	const char *name;
	const char *calls;
	bool other_prefix;  // CMAKE_INSTALL_PREFIX is not zelk's
	bool i386;          // configured with the kit's i386 toolchain file
	bool fails;
	// The messages, with <prefix> for zelk's prefix, <other> for the other
	// one and <build> for the build directory.
	std::vector<std::pair<std::string, std::string>> messages;
	bool zelk_found_first = false;  // find_package(zelk) before the compilers
	std::vector<std::string> options = {};  // more for the configure
};

const ConfigureCase configure_cases[] = {
    {.name = "UnknownArgument",
     .calls = "zelk_add_runtime(runtime64 SHARED PROCESSOR x86_64 SOURCES ${source})",
     .other_prefix = false,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(runtime64): unknown arguments SHARED: it takes "
				  "PROCESSOR i386 or x86_64, SOURCES files, COMPONENT name and NO_INSTALL"}}},
    {.name = "MisspelledProcessor",
     .calls = "zelk_add_runtime(runtime64 PROCESSOR x86-64 SOURCES ${source})",
     .other_prefix = false,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(runtime64): PROCESSOR must be i386 or x86_64"}}},
    {.name = "NoProcessor",
     .calls = "zelk_add_runtime(runtime32 SOURCES ${source})",
     .other_prefix = false,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(runtime32): PROCESSOR must be i386 or x86_64"}}},
    {.name = "NoSources",
     .calls = "zelk_add_runtime(runtime32 PROCESSOR i386)",
     .other_prefix = false,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(runtime32): no SOURCES"}}},
    {.name = "TwoInstalledX86_64",
     .calls = "zelk_add_runtime(first PROCESSOR x86_64 SOURCES ${source})\n"
     "zelk_add_runtime(second PROCESSOR x86_64 SOURCES ${source})",
     .other_prefix = false,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(second): first installs the x86_64 runtime already, and a "
		      "prefix holds one per processor: give second NO_INSTALL, or build it in a "
		      "project of its own"}}},
    {.name = "TwoInstalledI386InDirectoriesOfTheirOwn",
     .calls = "zelk_add_runtime(first PROCESSOR i386 SOURCES ${source})\n"
     "zelk_add_runtime(second PROCESSOR i386 SOURCES ${source})\n"
     "set_target_properties(second PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/b)",
     .other_prefix = false,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(second): first installs the i386 runtime already, and a "
		      "prefix holds one per processor: give second NO_INSTALL, or build it in a "
		      "project of its own"}}},
    {.name = "TwoBuildingOneFile",
     .calls = "zelk_add_runtime(first PROCESSOR i386 SOURCES ${source})\n"
     "zelk_add_runtime(second PROCESSOR i386 NO_INSTALL SOURCES ${source})",
     .other_prefix = false,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(second): first builds <build>/i386-unix/ruvex.so already: "
		      "give one of them a LIBRARY_OUTPUT_DIRECTORY of its own"}}},
    {.name = "OneInstalledOneApart",
     .calls = "zelk_add_runtime(first PROCESSOR x86_64 SOURCES ${source})\n"
     "zelk_add_runtime(second PROCESSOR x86_64 NO_INSTALL SOURCES ${source})\n"
     "set_target_properties(second PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/b)\n"
     "zelk_add_runtime(third PROCESSOR i386 SOURCES ${source})",
     .other_prefix = false,
     .fails = false,
     .messages = {}},
    {.name = "OtherInstallPrefix",
     .calls = "zelk_add_runtime(runtime64 PROCESSOR x86_64 SOURCES ${source})\n"
     "zelk_add_runtime(runtime32 PROCESSOR i386 SOURCES ${source})",
     .other_prefix = true,
     .fails = false,
     .messages = {{"CMake Warning", "zelk_add_runtime(runtime64): CMAKE_INSTALL_PREFIX is <other>, but zelk is "
			"installed in <prefix>, and its loaders do not look in <other>: configure with "
			"-DCMAKE_INSTALL_PREFIX=<prefix>"}}},
    {.name = "X86_64InAnI386Configure",
     .calls = "zelk_add_runtime(runtime64 PROCESSOR x86_64 SOURCES ${source})",
     .other_prefix = false,
     .i386 = true,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(runtime64): PROCESSOR is x86_64, but this configure's "
				  "compilers build for i386: give PROCESSOR ${zelk_PROCESSOR}, and build the "
				  "x86_64 runtime in a configure without the i386 toolchain file"}}},
    {.name = "X86_64InAnI386ConfigureThatFoundZelkFirst",
     .calls = "zelk_add_runtime(runtime64 PROCESSOR x86_64 SOURCES ${source})",
     .other_prefix = false,
     .i386 = true,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(runtime64): PROCESSOR is x86_64, but this configure's "
				  "compilers build for i386: give PROCESSOR ${zelk_PROCESSOR}, and build the "
				  "x86_64 runtime in a configure without the i386 toolchain file"}},
     .zelk_found_first = true},
    {.name = "ItsOwnProcessorInAConfigureThatFoundZelkFirst",
     .calls = "zelk_add_runtime(runtime32 PROCESSOR ${zelk_PROCESSOR} SOURCES ${source})",
     .other_prefix = false,
     .i386 = true,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(runtime32): PROCESSOR is empty, and zelk_PROCESSOR with "
				  "it: find_package(zelk) sets it only once C or CXX is enabled: call it after "
				  "project() or enable_language() names one"}},
     .zelk_found_first = true},
    {.name = "I386ToolchainWhoseOptionTheConfiguresFlagsReplace",
     .calls = "zelk_add_runtime(runtime PROCESSOR ${zelk_PROCESSOR} SOURCES ${source})",
     .other_prefix = false,
     .i386 = true,
     .fails = true,
     .messages = {{"CMake Error", "zelk_add_runtime(runtime): this configure has the kit's i386 toolchain "
				  "file, but its compilers build for 64 bits: a CMAKE_C_FLAGS or CMAKE_CXX_FLAGS "
				  "given to it replaces the file's -m32: add that to them"}},
     .options = {"-DCMAKE_CXX_FLAGS=-O2"}},
    {.name = "I386ToolchainWithTheConfiguresFlagsThatKeepItsOption",
     .calls = "zelk_add_runtime(runtime PROCESSOR ${zelk_PROCESSOR} SOURCES ${source})",
     .other_prefix = false,
     .i386 = true,
     .fails = false,
     .messages = {},
     .options = {"-DCMAKE_CXX_FLAGS=-O2 -m32"}},
    {.name = "ItsOwnProcessorInAnI386Configure",
     .calls = "zelk_add_runtime(runtime32 PROCESSOR ${zelk_PROCESSOR} SOURCES ${source})",
     .other_prefix = false,
     .i386 = true,
     .fails = false,
     .messages = {}},
    {.name = "OtherInstallPrefixNothingInstalled",
     .calls = "zelk_add_runtime(runtime64 PROCESSOR x86_64 NO_INSTALL SOURCES ${source})",
     .other_prefix = true,
     .fails = false,
     .messages = {}},
};

void PrintTo(const ConfigureCase &row, std::ostream *os)
{
	*os << row.name;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	// The search resumes after the inserted text, so a replacement that contains from is not
	// replaced again. from must not be empty, or the loop would not end.
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
	return text;
}

class ConfigureCaseTest : public KitTest, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(ConfigureCaseTest, SaysWhatIsWrongAndTheFix)
{
	const ConfigureCase &row = GetParam();
	std::string build = work + "/build";
	std::string other = work + "/other prefix";
	std::vector<std::string> options = {std::string("-DCALLS=") + row.calls,
					    "-DCMAKE_INSTALL_PREFIX=" + (row.other_prefix ? other : prefix)};
	if (row.i386)
		options.push_back("-DCMAKE_TOOLCHAIN_FILE=" + prefix + "/share/cmake/zelk/toolchain-i386.cmake");
	if (row.zelk_found_first)
		options.push_back("-DFIND_ZELK_FIRST=ON");
	options.insert(options.end(), row.options.begin(), row.options.end());
	Outcome configured = configure("configure_cases", build, options);
	EXPECT_EQ(configured.status, row.fails ? 1 : 0) << configured.out << configured.err;
	Messages expected;
	for (const auto &[kind, text] : row.messages)
		expected.emplace_back(kind, replaced(replaced(replaced(text, "<prefix>", prefix), "<other>", other),
						     "<build>", build));
	EXPECT_EQ(cmake_messages(configured.err), expected) << configured.err;
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kit, ConfigureCaseTest, ::testing::ValuesIn(configure_cases),
			 [](const ::testing::TestParamInfo<ConfigureCase> &row) {
				 return std::string(row.param.name);
			 });

// The kit's CMake function included on its own, without the package's
// place for each processor, refuses at once: its runtimes would install
// nowhere.  With every place set, it says nothing.
TEST_F(KitTest, RuntimeFunctionAloneAsksForThePackage)
{
	const std::string i386_place = "set(zelk_RUNTIME_INSTALL_DIR_i386 lib32/zelk/i386-unix)\n";
	const std::string x86_64_place = "set(zelk_RUNTIME_INSTALL_DIR_x86_64 lib64/zelk/x86_64-unix)\n";
	const Messages refused = {
	    {"CMake Error", "zelkRuntime.cmake: include zelkConfig.cmake, through find_package(zelk)"}};
	struct Case {
		const char *what;
		std::string places;  // CMake code before the include
		int status;
		Messages messages;
	} cases[] = {
	    {"no place", "", 1, refused},
	    {"the i386 place alone", i386_place, 1, refused},
	    {"the x86_64 place alone", x86_64_place, 1, refused},
	    {"both places", i386_place + x86_64_place, 0, {}},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string project = work + "/project" + std::to_string(n++);
		make_dirs(project);
		std::ofstream(project + "/CMakeLists.txt")
		    << "cmake_minimum_required(VERSION 3.25)\nproject(alone LANGUAGES NONE)\n" << c.places
		    << "include(\"" << prefix << "/share/cmake/zelk/zelkRuntime.cmake\")\n";
		Outcome configured = tool({ZELK_CMAKE, "-S", project, "-B", project + "/build"});
		EXPECT_EQ(configured.status, c.status) << configured.out << configured.err;
		EXPECT_EQ(cmake_messages(configured.err), c.messages) << configured.err;
	}
}

}  // namespace
