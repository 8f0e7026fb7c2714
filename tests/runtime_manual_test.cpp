// SPDX-License-Identifier: MIT
// zelk-runtime(7) as a runtime author follows it: its examples, run as
// written against a staged install of zelk, in a scratch directory, on the
// sample the install ships; and a runtime's Debian package built the way it
// says, which lintian accepts.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "loader_test.h"
#include "staged_install_test.h"

namespace {

const std::string EXAMPLES = "/usr/share/doc/zelk-dev/examples";

// The text of the page's example under ".\" example: NAME", as a shell or
// CMake reads it: groff's escapes for a minus, a backslash and a quote
// undone.
std::string example(const std::string &name)
{
	const std::vector<std::string> page = read_lines(ZELK_MANUAL_DIR "/zelk-runtime.7");
	auto row = std::find(page.begin(), page.end(), ".\\\" example: " + name);
	row = std::find(row, page.end(), ".EX");
	std::string text;
	for (row = row == page.end() ? row : row + 1; row != page.end() && *row != ".EE"; ++row) {
		std::string line = *row;
		for (const auto &[escape, plain] : std::vector<std::pair<std::string, std::string>>{
			 {"\\-", "-"}, {"\\e", "\\"}, {"\\(aq", "'"}})
			for (size_t at = line.find(escape); at != std::string::npos;
			     at = line.find(escape, at + plain.size()))
				line.replace(at, escape.size(), plain);
		text += line + "\n";
	}
	EXPECT_NE(text, "") << "no example " << name;
	return text;
}

void write_text(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

// The sample's report of a start, its one address made plain.
std::string plain_report(const std::string &out)
{
	return std::regex_replace(out, std::regex("at 0x[0-9a-f]+,"), "at ADDRESS,");
}

std::string sample_report(const std::string &processor, const std::vector<std::string> &argv,
			  int environment_entries, const std::string &search_path,
			  const std::string &opened_as)
{
	std::string report = "ruvex sample runtime (" + processor + ") has the process\n"
			     "  argc: " + std::to_string(argv.size()) + "\n";
	for (size_t i = 0; i < argv.size(); i++)
		report += "  argv[" + std::to_string(i) + "]: " + argv[i] + "\n";
	return report + "  environment entries: " + std::to_string(environment_entries) + "\n"
			"  ZELKDLLPATH: " + search_path + "\n"
			"  opened as: " + opened_as + "\n"
			"  zelk_main_preload_info: at ADDRESS, holding (nil)\n";
}

// work is the runtime author's scratch directory.
class RuntimeManualTest : public StagedInstallTest {
protected:
	// A plain environment, with the staged zelk on PATH and the only one
	// pkg-config and CMake find.
	std::vector<std::string> environment(std::vector<std::string> more = {}) const
	{
		std::vector<std::string> env = {
		    "PATH=" + prefix + "/bin:/usr/bin:/bin", "HOME=" + work, "LC_ALL=C",
		    "PKG_CONFIG_LIBDIR=" + prefix + "/share/pkgconfig", "CMAKE_PREFIX_PATH=" + prefix};
		for (const std::string &entry : more) {
			std::string name = entry.substr(0, entry.find('=') + 1);
			env.erase(std::remove_if(env.begin(), env.end(),
						 [&](const std::string &e) { return e.rfind(name, 0) == 0; }),
				  env.end());
			env.push_back(entry);
		}
		return env;
	}

	Outcome tool(std::vector<std::string> argv, std::vector<std::string> env = {},
		     const std::string &cwd = "") const
	{
		Launch launch;
		launch.program = argv[0];
		launch.argv = std::move(argv);
		launch.env = environment(std::move(env));
		launch.cwd = cwd.empty() ? work : cwd;
		return run(launch);
	}

	// A shell script of the page's, in dir, with the examples' place the
	// staged install's.
	Outcome shell(std::string script, const std::string &dir,
		      std::vector<std::string> env = {}) const
	{
		for (size_t at = script.find(EXAMPLES); at != std::string::npos; at = script.find(EXAMPLES, at))
			script.replace(at, EXAMPLES.size(), prefix + "/share/doc/zelk-dev/examples");
		return tool({"/bin/bash", "-c", script}, std::move(env), dir);
	}

	// The staged loader's start of what is installed at its place.
	std::string installed_start(int bits) const
	{
		std::string loader = prefix + "/bin/" + build_for(bits).name;
		Launch launch;
		launch.program = loader;
		launch.argv = {build_for(bits).name, "installed"};
		launch.env = {"A=1"};
		Outcome outcome = run(launch);
		EXPECT_EQ(outcome.status, 0) << outcome.err;
		EXPECT_EQ(outcome.err, "");
		return plain_report(outcome.out);
	}
};

TEST_F(RuntimeManualTest, PlainCompilerLineBuildsStartsAndInstallsTheSample)
{
	Outcome built = shell(example("plain build"), work);
	ASSERT_EQ(built.status, 0) << built.err;
	EXPECT_EQ(built.err, "");
	std::string dir = work + "/ruvex";
	// bash adds PWD, OLDPWD, SHLVL and _ to the five entries it was given,
	// and the start ZELKDLLPATH.
	EXPECT_EQ(plain_report(built.out),
		  sample_report("x86-64", {"zelk64", "one", "two"}, 10, dir, dir + "/x86_64-unix/ruvex.so"));

	// The check the kit's zelk.pc names, where it names one.
	Outcome check = tool({ZELK_PKG_CONFIG, "--variable=check_runtime", "zelk"});
	if (check.out != "\n") {
		Outcome checked = shell(example("plain check"), dir);
		EXPECT_EQ(checked.status, 0) << checked.err;
		EXPECT_EQ(checked.out + checked.err, "");
	}

	Outcome installed = shell(example("plain install"), dir);
	EXPECT_EQ(installed.status, 0) << installed.err;
	EXPECT_EQ(installed.out + installed.err, "");
	EXPECT_EQ(installed_start(32), sample_report("i386", {"zelk", "installed"}, 1, "(not set)",
						     prefix + "/bin/../lib32/zelk/i386-unix/ruvex.so"));
	EXPECT_EQ(installed_start(64), sample_report("x86-64", {"zelk64", "installed"}, 1, "(not set)",
						     prefix + "/bin/../lib64/zelk/x86_64-unix/ruvex.so"));
}

// Where pkg-config finds no zelk.pc, or one without the variable, the
// install line stops before install runs (which, as root, would write
// /ruvex.so).
TEST_F(RuntimeManualTest, PlainInstallLineStopsWithoutThePlace)
{
	std::string shims = work + "/shims", log = work + "/install-ran";
	make_dirs(shims);
	write_text(shims + "/install", "#!/bin/sh\necho \"$@\" >>'" + log + "'\nexit 1\n");
	chmod((shims + "/install").c_str(), 0755);
	std::string empty = work + "/empty", partial = work + "/partial";
	make_dirs(empty);
	make_dirs(partial);
	write_text(partial + "/zelk.pc", "Name: zelk\nDescription: without the places\nVersion: 1.0.0\n");
	for (const std::string &libdir : {empty, partial}) {
		SCOPED_TRACE(libdir);
		Outcome outcome = shell(example("plain install"), work,
					{"PATH=" + shims + ":/usr/bin:/bin", "PKG_CONFIG_LIBDIR=" + libdir});
		EXPECT_EQ(outcome.status, 127);  // bash's for an expansion that fails
		EXPECT_EQ(outcome.out, "");
		// After pkg-config's own complaint, if any.
		const std::string stop = "bash: line 3: dir: no zelk.pc for pkg-config\n";
		EXPECT_EQ(outcome.err.substr(outcome.err.size() - std::min(outcome.err.size(), stop.size())), stop)
		    << outcome.err;
		EXPECT_NE(access(log.c_str(), F_OK), 0) << "install ran: " << read_file(log);
	}
}

// The page's examples one after another, as a reader follows them, with
// zelk's prefix the staged one: the CMake project's start runs the build
// it just made, not the plain build installed before it, and its install
// says which runtimes it replaces (the plain ones, which it did not
// install), and replaces them.
TEST_F(RuntimeManualTest, ExamplesInOrderStartEachBuildAndSayWhatTheInstallReplaces)
{
	Outcome built_plain = shell(example("plain build"), work);
	ASSERT_EQ(built_plain.status, 0) << built_plain.err;
	Outcome installed_plain = shell(example("plain install"), work + "/ruvex");
	ASSERT_EQ(installed_plain.status, 0) << installed_plain.err;

	std::string project = work + "/myruntime";
	make_dirs(project);
	write_text(project + "/CMakeLists.txt", example("cmake project"));
	copy_file(prefix + "/share/doc/zelk-dev/examples/ruvex_sample.cpp", project + "/ruvex_sample.cpp");
	std::string script = example("cmake build");
	const std::string usr = "-DCMAKE_INSTALL_PREFIX=/usr\n";
	ASSERT_NE(script.find(usr), std::string::npos) << script;
	script.replace(script.find(usr), usr.size(), "-DCMAKE_INSTALL_PREFIX=" + prefix + "\n");
	Outcome built = shell(script, project);
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	EXPECT_NE(plain_report(built.out).find(sample_report("i386", {"build/try/zelk", "one", "two"}, 9,
							     project + "/build",
							     project + "/build/i386-unix/ruvex.so")),
		  std::string::npos)
	    << built.out;
	// CMake's warnings, each heading without its script line, the text
	// unwrapped.
	std::string said = std::regex_replace(built.err, std::regex("CMake Warning at [^\n]*\n"), "CMake Warning: ");
	said = std::regex_replace(said, std::regex("\\s+"), " ");
	const std::string replacing = ", a runtime that this build did not install there ";
	EXPECT_EQ(said, "CMake Warning: zelk_add_runtime(myruntime32): replacing " + prefix +
			    "/lib32/zelk/i386-unix/ruvex.so" + replacing +
			    "CMake Warning: zelk_add_runtime(myruntime64): replacing " + prefix +
			    "/lib64/zelk/x86_64-unix/ruvex.so" + replacing)
	    << built.err;
	for (const std::string place : {"/lib32/zelk/i386-unix/ruvex.so", "/lib64/zelk/x86_64-unix/ruvex.so"})
		EXPECT_EQ(read_file(prefix + place), read_file(project + "/build/" + place.substr(11)));
}

// The CMake project of the page, built and started as it says; installed
// with DESTDIR and the distribution's flags, it is a runtime's Debian
// package, with the override the page names, of which lintian says
// nothing; without the override, lintian says exactly what it is for.
TEST_F(RuntimeManualTest, CMakeProjectMakesADebianRuntimePackageLintianAccepts)
{
	std::string project = work + "/myruntime";
	make_dirs(project);
	write_text(project + "/CMakeLists.txt", example("cmake project"));
	copy_file(prefix + "/share/doc/zelk-dev/examples/ruvex_sample.cpp", project + "/ruvex_sample.cpp");
	std::string root = work + "/package";
	// Debian's flags as debhelper hands them to CMake: CPPFLAGS with
	// CXXFLAGS, since CMake reads no CPPFLAGS.
	auto debian_flags = [](const std::string &name) {
		std::string value = command_output("env DEB_BUILD_MAINT_OPTIONS=hardening=+all "
						   "dpkg-buildflags --get " + name + " 2>/dev/null || true");
		return value.substr(0, value.find('\n'));
	};
	std::string cxxflags = debian_flags("CPPFLAGS") + " " + debian_flags("CXXFLAGS");
	std::string ldflags = debian_flags("LDFLAGS");
	if (cxxflags.find("-D_FORTIFY_SOURCE") == std::string::npos)
		GTEST_SKIP() << "dpkg-buildflags is not installed (Debian package dpkg-dev)";
	std::vector<std::string> flags = {"DESTDIR=" + root, "CXXFLAGS=" + cxxflags, "LDFLAGS=" + ldflags};
	Outcome built = shell(example("cmake build"), project, flags);
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	EXPECT_NE(plain_report(built.out).find(sample_report(
		      "i386", {"build/try/zelk", "one", "two"}, 12, project + "/build",
		      project + "/build/i386-unix/ruvex.so")),
		  std::string::npos)
	    << built.out;

	std::vector<std::string> runtimes = {root + "/usr/lib32/zelk/i386-unix/ruvex.so",
					     root + "/usr/lib64/zelk/x86_64-unix/ruvex.so"};
	for (const std::string &runtime : runtimes)
		ASSERT_EQ(command_output("strip --remove-section=.comment --remove-section=.note "
					 "--strip-unneeded '" + runtime + "' 2>&1; echo $?"),
			  "0\n");
	if (std::string(ZELK_LINTIAN).empty())
		GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
	std::string doc = root + "/usr/share/doc/ruvex-sample";
	make_dirs(doc);
	make_dirs(root + "/DEBIAN");
	copy_file(prefix + "/share/doc/zelk/copyright", doc + "/copyright");
	write_text(doc + "/changelog", "ruvex-sample (1.0) unstable; urgency=medium\n\n"
				       "  * The sample runtime of zelk, packaged.\n\n"
				       " -- Ann Example <ann@example.org>  Fri, 18 Dec 2026 12:00:00 +0000\n");
	command_output("gzip -9 -n '" + doc + "/changelog'");
	write_text(root + "/DEBIAN/control",
		   "Package: ruvex-sample\nVersion: 1.0\nArchitecture: amd64\n"
		   "Maintainer: Ann Example <ann@example.org>\n"
		   "Depends: zelk, libc6 (>= 2.34), libc6-i386 (>= 2.34)\n"
		   "Section: interpreters\nPriority: optional\n"
		   "Description: sample runtime for the zelk loaders\n"
		   " The sample runtime library of zelk for both of its loaders: it shows\n"
		   " what the loader handed over to it, and ends the process.\n");

	auto lintian_says = [&](bool with_override) {
		std::string overrides = root + "/usr/share/lintian/overrides";
		remove_tree(overrides);
		if (with_override) {
			make_dirs(overrides);
			copy_file(prefix + "/share/doc/zelk-dev/examples/ruvex-runtime.lintian-overrides",
				  overrides + "/ruvex-sample");
		} else {
			remove_tree(root + "/usr/share/lintian");
		}
		EXPECT_EQ(command_output("cd '" + root + "' && find usr -type f | LC_ALL=C sort | "
					 "xargs -d '\\n' md5sum >DEBIAN/md5sums; echo $?"),
			  "0\n");
		std::string deb = work + "/ruvex-sample_1.0_amd64.deb";
		EXPECT_EQ(command_output("chmod -R u+rwX,go+rX,go-w '" + root + "' && dpkg-deb "
					 "--root-owner-group -b '" + root + "' '" + deb + "' >/dev/null; echo $?"),
			  "0\n");
		Launch launch;
		launch.program = ZELK_LINTIAN;
		launch.argv = {"lintian", "--display-level", ">=pedantic", "--display-experimental",
			       "--show-overrides", deb};
		std::string temp = make_temp_dir();
		launch.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "TMPDIR=" + temp};
		Outcome outcome = run(launch);
		remove_tree(temp);
		return outcome.out;
	};
	// The override's reason is its comment alone, not the file's licence line.
	const std::string reason =
	    "N: A runtime's package installs ruvex.so where the zelk loaders in /usr/bin\n"
	    "N: look for it, /usr/lib32/zelk/i386-unix and /usr/lib64/zelk/x86_64-unix:\n"
	    "N: the loaders' own places, the same on every system, which no multiarch\n"
	    "N: directory can stand for.\n";
	EXPECT_EQ(lintian_says(true), reason + "O: ruvex-sample: non-multi-arch-lib-dir [usr/lib32/]\n" + reason +
					  "O: ruvex-sample: non-multi-arch-lib-dir [usr/lib64/]\n");
	EXPECT_EQ(lintian_says(false), "W: ruvex-sample: non-multi-arch-lib-dir [usr/lib32/]\n"
				       "W: ruvex-sample: non-multi-arch-lib-dir [usr/lib64/]\n");
}

}  // namespace
