// SPDX-License-Identifier: MIT
// The installed loaders, their manual page and their Debian package.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "loader_test.h"

namespace {

// Every path below root, relative to it, with "@" after a symbolic link
// and "/" after a directory.
std::set<std::string> tree_of(const std::string &root)
{
	std::set<std::string> entries;
	std::istringstream text(command_output("cd '" + root + "' && find . -mindepth 1 -printf '%P%y\\n'"));
	for (std::string line; std::getline(text, line);) {
		char kind = line.back();
		line.pop_back();
		entries.insert(line + (kind == 'd' ? "/" : kind == 'l' ? "@" : ""));
	}
	return entries;
}

// cmake --install into DESTDIR=stage with the given prefix.
void stage_install(const std::string &stage, const std::string &prefix)
{
	Launch launch;
	launch.program = ZELK_CMAKE;
	launch.argv = {"cmake", "--install", ZELK_BUILD_DIR, "--prefix", prefix};
	launch.env = {"PATH=/usr/bin:/bin", "DESTDIR=" + stage};
	Outcome outcome = run(launch);
	ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
}

using InstallTest = LoaderTest;
ZELK_FOR_BOTH_BUILDS(InstallTest);

// The install holds the loaders and the manual page, nothing a runtime's
// package would own.
TEST_P(InstallTest, InstallPutsOnlyTheLoadersAndTheManualPage)
{
	std::string stage = at("stage");
	stage_install(stage, "/opt/zelk");
	EXPECT_EQ(tree_of(stage), (std::set<std::string>{
				      "opt/", "opt/zelk/", "opt/zelk/bin/", "opt/zelk/bin/zelk",
				      "opt/zelk/bin/zelk64", "opt/zelk/share/", "opt/zelk/share/man/",
				      "opt/zelk/share/man/man1/", "opt/zelk/share/man/man1/zelk.1.gz",
				      "opt/zelk/share/man/man1/zelk64.1.gz@"}));
	std::string installed = stage + "/opt/zelk/bin/" + build().name;
	EXPECT_EQ(read_file(installed), read_file(build().loader));
	EXPECT_EQ(access(installed.c_str(), X_OK), 0);
	char target[64] = "";
	ASSERT_GT(readlink((stage + "/opt/zelk/share/man/man1/zelk64.1.gz").c_str(), target,
			   sizeof target - 1), 0);
	EXPECT_STREQ(target, "zelk.1.gz");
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

TEST(ManualPage, RendersWithoutWarnings)
{
	Launch launch;
	launch.program = ZELK_GROFF;
	launch.argv = {"groff", "-ww", "-man", "-Tutf8", "-z", ZELK_MANUAL_PAGE};
	launch.env = {"PATH=/usr/bin:/bin"};
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.status, 0);
	EXPECT_EQ(outcome.err, "");
}

// The package as dpkg sees it: its control fields, its files, and no
// maintainer scripts.
TEST(DebianPackage, HoldsTheLoadersWithTheirDependencies)
{
	std::string dir = make_temp_dir();
	Launch launch;
	launch.program = ZELK_CPACK;
	launch.argv = {"cpack", "-G", "DEB", "-B", dir};
	launch.env = {"PATH=/usr/bin:/bin"};
	launch.cwd = ZELK_BUILD_DIR;
	Outcome made = run(launch);
	ASSERT_EQ(made.status, 0) << made.out << made.err;
	std::string deb = dir + "/zelk_" ZELK_VERSION "_amd64.deb";

	EXPECT_EQ(command_output("dpkg-deb -f '" + deb + "' Package Version Architecture Depends"),
		  "Package: zelk\nVersion: " ZELK_VERSION "\nArchitecture: amd64\n"
		  "Depends: libc6 (>= 2.34), libc6-i386 (>= 2.34)\n");
	EXPECT_NE(command_output("dpkg-deb -f '" + deb + "' Maintainer"), "");

	std::istringstream listing(command_output("dpkg-deb -c '" + deb + "'"));
	std::vector<std::string> files;
	for (std::string line; std::getline(listing, line);) {
		std::istringstream words(line);
		std::string mode, owner, size, date, time, path;
		words >> mode >> owner >> size >> date >> time >> path;
		files.push_back(mode.substr(0, 1) + " " + path);
	}
	std::sort(files.begin(), files.end());
	EXPECT_EQ(files, (std::vector<std::string>{
				"- ./usr/bin/zelk", "- ./usr/bin/zelk64",
				"- ./usr/share/man/man1/zelk.1.gz", "d ./usr/", "d ./usr/bin/",
				"d ./usr/share/", "d ./usr/share/man/", "d ./usr/share/man/man1/",
				"l ./usr/share/man/man1/zelk64.1.gz"}));

	std::string control = dir + "/control";
	command_output("dpkg-deb -e '" + deb + "' '" + control + "'");
	EXPECT_EQ(tree_of(control), (std::set<std::string>{"control", "md5sums"}));
	remove_tree(dir);
}

}  // namespace
