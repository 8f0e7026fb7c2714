// SPDX-License-Identifier: MIT
// The loader under memcheck, under failing allocations and in hostile
// environments: it must give the right library, or one line and status 1.

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "loader_test.h"
#include "memcheck_unavailable.h"

namespace {

using ReliabilityTest = LoaderTest;
ZELK_FOR_BOTH_BUILDS(ReliabilityTest);

// Memcheck's own findings would land on standard error beside the loader's
// line, so exact standard error and status prove there are none: no invalid
// access and no lost block, on every way out of the loader and up to the
// hand-over.
TEST_P(ReliabilityTest, MemcheckFindsNothingOnAnyPath)
{
	if (std::string why = memcheck_unavailable(build()); !why.empty())
		GTEST_SKIP() << why;
	std::string loader = place_loader("tree/loader");
	// The rare ways to its own path: a link that must be resolved with
	// realpath (it ends as a removed file's does), and a link that cannot
	// be read at all (its path is deeper than PATH_MAX).
	std::string deleted = loader + " (deleted)";
	copy_file(loader, deleted);
	std::string deep = make_deep_dir(root, 25);
	copy_into_deep_dir(build().loader, deep, build().name);
	enum Start { AS_IT_IS, THROUGH_REALPATH, TOO_DEEP };
	struct Case {
		const char *what;
		const char *library;  // null: none
		int status;
		Start start;
	} cases[] = {
	    {"no library", nullptr, 1, AS_IT_IS},
	    {"no entry", build().no_entry, 1, AS_IT_IS},
	    {"entry returns", build().returning_entry, 1, AS_IT_IS},
	    {"hand-over", build().report_entry, 0, AS_IT_IS},
	    {"hand-over, its path through realpath", build().report_entry, 0, THROUGH_REALPATH},
	    {"hand-over, its link unreadable", build().report_entry, 0, TOO_DEEP},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(at("path/ruvex.so").c_str());
		if (c.library != nullptr)
			copy_file(c.library, at("path/ruvex.so"));
		Launch launch;
		launch.program = c.start == AS_IT_IS ? loader : c.start == THROUGH_REALPATH ? deleted
											  : "./" + std::string(build().name);
		launch.argv = {launch.program, "--help"};
		launch.env = {"ZELKDLLPATH=" + at("empty") + "::" + at("path") + "/"};
		launch.cwd = c.start == TOO_DEEP ? deep : root;
		Outcome outcome = run(under_memcheck(launch));
		EXPECT_EQ(outcome.status, c.status) << outcome.err;
		if (c.library == nullptr)
			EXPECT_EQ(outcome.err, load_failure(at("path/ruvex.so")));
		else if (c.status == 0)
			EXPECT_EQ(loaded_library(outcome), at("path/ruvex.so"));
		else
			EXPECT_EQ(outcome.err, ENTRY_MISSING);
	}
}

// The top directories of the installed layout's places, each with the
// layout's own directory below it: "lib32" with "zelk", "lib64" with "zelk".
std::map<std::string, std::string> installed_place_tops()
{
	std::map<std::string, std::string> tops;
	for (const Build &build : all_builds()) {
		std::string dir = build.runtime_install_dir;
		std::string below = dir.substr(dir.find('/') + 1);
		tops[dir.substr(0, dir.find('/'))] = below.substr(0, below.find('/'));
	}
	return tops;
}

// A root of this test's own for a loader at its top: the system's
// directories bound in, except the installed places' tops (/lib32 and
// /lib64), which are made afresh with links to what the system's hold but
// never the layout's own directory (which a package and a runtime may fill
// or empty at any moment), and /tmp, which is the root's own.  Returns the
// bind mounts.
std::vector<std::pair<std::string, std::string>> make_root_without_zelk(const std::string &new_root)
{
	std::vector<std::pair<std::string, std::string>> binds;
	const std::map<std::string, std::string> tops = installed_place_tops();
	make_dirs(new_root + "/proc");
	make_dirs(new_root + "/tmp");
	chmod((new_root + "/tmp").c_str(), 01777);
	DIR *top = opendir("/");
	if (top == nullptr)
		throw std::runtime_error(std::string("opendir /: ") + strerror(errno));
	while (struct dirent *entry = readdir(top)) {
		std::string name = entry->d_name, host = "/" + name, here = new_root + "/" + name;
		struct stat st;
		if (name == "." || name == ".." || name == "proc" || name == "tmp" ||
		    lstat(host.c_str(), &st) != 0)
			continue;
		if (tops.count(name) != 0) {
			make_dirs(here);
			DIR *dir = opendir(host.c_str());
			while (struct dirent *inner = dir != nullptr ? readdir(dir) : nullptr) {
				std::string item = inner->d_name;
				char *real = realpath((host + "/" + item).c_str(), nullptr);
				if (item != "." && item != ".." && item != tops.at(name) && real != nullptr)
					make_symlink(real, here + "/" + item);
				free(real);
			}
			if (dir != nullptr)
				closedir(dir);
		} else if (S_ISLNK(st.st_mode)) {
			char target[PATH_MAX];
			ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
			if (n > 0)
				make_symlink(std::string(target, static_cast<size_t>(n)), here);
		} else if (S_ISDIR(st.st_mode)) {
			make_dirs(here);
			binds.emplace_back(host, here);
		}
	}
	closedir(top);
	for (const auto &[dir, own] : tops)
		make_dirs(new_root + "/" + dir);
	return binds;
}

// A loader right in a directory shorter than "/loader", under memcheck:
// telling a build tree from an installed layout must read nothing outside
// the path.  Its installed-layout candidate lies at the top of the file
// system (/lib64/zelk/...), so it runs in a root of the test's own, where
// that place is empty whatever the system holds.
TEST_P(ReliabilityTest, MemcheckWithADirectoryShorterThanTheBuildTreeMark)
{
	if (std::string why = memcheck_unavailable(build()); !why.empty())
		GTEST_SKIP() << why;
	std::string new_root = at("root");
	std::vector<std::pair<std::string, std::string>> binds = make_root_without_zelk(new_root);
	const std::string loader = std::string("/t/") + build().name;
	copy_file(build().loader, new_root + loader);
	copy_file(build().report_entry, new_root + "/path/ruvex.so");
	copy_file(build().dlerror_of, new_root + "/t/dlerror_of");

	Launch launch;
	launch.program = loader;
	launch.argv = {loader};
	launch.new_root = new_root;
	launch.bind_mounts = binds;
	launch.env = {"ZELKDLLPATH=/path"};
	Outcome found = run(under_memcheck(launch));
	if (found.skipped)
		GTEST_SKIP() << found.skip_reason;
	EXPECT_EQ(loaded_library(found), "/path/ruvex.so");

	launch.env.clear();
	Outcome none = run(under_memcheck(launch));
	EXPECT_EQ(none.status, 1);
	// The dynamic linker's reason, as it gives it in the same root.
	const std::string candidate = "/t/" + install_relative_path(build());
	Launch reason = launch;
	reason.program = "/t/dlerror_of";
	reason.argv = {"dlerror_of", "now", candidate};
	Outcome said = run(reason);
	ASSERT_EQ(said.status, 0) << said.err;
	EXPECT_EQ(none.err, "zelk: could not load ruvex.so: " + said.out + "\n");
	EXPECT_EQ(said.out, candidate + ": cannot open shared object file: No such file or directory");
}

// Each place where the search allocates, failing: that candidate counts as
// failed and the search goes on, or it ends in one line and status 1.
TEST_P(ReliabilityTest, FailedAllocationIsAFailedCandidate)
{
	std::string loader = place_loader("tree/loader");
	// The kernel's link to this one ends in " (deleted)", so the loader
	// must resolve its path with realpath instead of taking the link.
	std::string fallback = loader + " (deleted)";
	copy_file(loader, fallback);
	std::string unblanked = loader + "(deleted)";
	copy_file(loader, unblanked);
	place(build().report_entry, "b/ruvex.so");
	std::string sub = processor_dir(build()) + "/ruvex.so";
	std::string tree = at("tree/dlls/ruvex/ruvex.so");
	std::string a_sub = at("a/" + sub), a_plain = at("a/ruvex.so");
	std::string b_sub = at("b/" + sub), b_plain = at("b/ruvex.so");
	const std::string none = "no candidate path could be formed";

	// The loader allocates, in order: the buffer for its own path (malloc
	// 1; realpath allocates its own where the link will not do), the
	// tree's top (malloc 2), the tree candidate (malloc 3), the copy of
	// the variable (strdup), then one candidate per malloc.
	struct Case {
		const char *failing;
		bool through_realpath;
		std::vector<std::string> opened;
		std::string loaded;        // empty: nothing loads
		std::string last_tried;    // for the failure line; none: no open
		// Started as "...(deleted)", without the blank: an ordinary name,
		// whose link is taken as it stands.
		bool unblanked = false;
	} cases[] = {
	    {"malloc:1", false, {a_sub, a_plain, b_sub, b_plain}, b_plain, ""},
	    {"realpath", false, {tree, a_sub, a_plain, b_sub, b_plain}, b_plain, ""},
	    {"malloc:1", true, {a_sub, a_plain, b_sub, b_plain}, b_plain, ""},
	    {"realpath", true, {a_sub, a_plain, b_sub, b_plain}, b_plain, ""},
	    {"realpath", false, {tree, a_sub, a_plain, b_sub, b_plain}, b_plain, "", true},
	    {"malloc:2", false, {a_sub, a_plain, b_sub, b_plain}, b_plain, ""},
	    {"malloc:2", true, {a_sub, a_plain, b_sub, b_plain}, b_plain, ""},
	    {"malloc:3", false, {a_sub, a_plain, b_sub, b_plain}, b_plain, ""},
	    {"malloc:4", false, {tree, a_plain, b_sub, b_plain}, b_plain, ""},
	    {"malloc:7", false, {tree, a_sub, a_plain, b_sub}, "", b_sub},
	    {"strdup", false, {tree}, "", tree},
	    {"strdup", true, {tree}, "", tree},
	    {"malloc:1,strdup", false, {}, "", none},
	    {"realpath,strdup", true, {}, "", none},
	    {"malloc:3,malloc:4,malloc:5,malloc:6,malloc:7", false, {}, "", none},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.failing) + (c.through_realpath ? " through realpath" : "") +
			     (c.unblanked ? " named ...(deleted)" : ""));
		unlink(call_log().c_str());
		Outcome outcome = start(c.through_realpath ? fallback : c.unblanked ? unblanked : loader, {
			"ZELKDLLPATH=" + at("a") + ":" + at("b"),
			preload({build().record_calls, build().fail_alloc}),
			"ZELK_TEST_CALL_LOG=" + call_log(),
			std::string("ZELK_TEST_FAIL_ALLOC=") + c.failing,
		});
		EXPECT_EQ(opened_paths(), c.opened);
		if (!c.loaded.empty()) {
			EXPECT_EQ(loaded_library(outcome), c.loaded);
			continue;
		}
		EXPECT_EQ(outcome.status, 1);
		EXPECT_EQ(outcome.err, c.last_tried == none
					   ? "zelk: could not load ruvex.so: " + none + "\n"
					   : load_failure(c.last_tried));
	}
}

// A loader whose own path is too long to resolve or to open beside: the
// location gives nothing, and the variable still works.
TEST_P(ReliabilityTest, LoaderDirectoryLongerThanPathMax)
{
	std::string deep = make_deep_dir(root, 25);
	ASSERT_GT(deep.size(), size_t(PATH_MAX));
	copy_into_deep_dir(build().loader, deep, "loader");
	place(build().report_entry, "path/ruvex.so");

	Launch launch;
	launch.program = "./loader";
	launch.argv = {"loader"};
	launch.cwd = deep;
	launch.env = {"ZELKDLLPATH=" + at("path")};
	EXPECT_EQ(loaded_library(run(launch)), at("path/ruvex.so"));

	launch.env.clear();
	Outcome none = run(launch);
	EXPECT_EQ(none.status, 1);
	EXPECT_EQ(none.err.rfind("zelk: could not load ruvex.so: ", 0), 0u) << none.err;
	EXPECT_EQ(none.err.find('\n'), none.err.size() - 1) << none.err;
}

// Elements and values at and beyond what paths may hold: each element that
// cannot name a library is passed over.
TEST_P(ReliabilityTest, OversizedSearchPath)
{
	std::string loader = place_loader("bin");
	place(build().report_entry, "path/ruvex.so");
	std::string location = at("bin/" + install_relative_path(build()));
	std::string long_element = "/" + std::string(PATH_MAX + 100, 'x');

	// The longest environment string the kernel passes is MAX_ARG_STRLEN
	// (32 pages) with its NUL.
	const size_t largest = 32 * 4096 - 1;
	std::string name = "ZELKDLLPATH=";
	std::string tail = ":" + at("path");
	std::string many;
	while (many.size() + 4 + tail.size() + name.size() <= largest)
		many += "/no:";
	many.append(largest - name.size() - many.size() - tail.size(), ':');
	std::string separators(largest - name.size(), ':');
	ASSERT_EQ((name + many + tail).size(), largest);

	struct Case {
		const char *what;
		std::string value;
		std::string loaded;      // empty: nothing loads
		std::string last_tried;  // for the failure line
	} cases[] = {
	    {"element longer than PATH_MAX, then a good one", long_element + tail, at("path/ruvex.so"), ""},
	    {"element longer than PATH_MAX alone", long_element, "", long_element + "/ruvex.so"},
	    {"largest value, thousands of elements", many + tail, at("path/ruvex.so"), ""},
	    {"largest value, separators only", separators, "", location},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Outcome outcome = start(loader, {name + c.value});
		if (!c.loaded.empty()) {
			EXPECT_EQ(loaded_library(outcome), c.loaded);
			continue;
		}
		EXPECT_EQ(outcome.status, 1);
		EXPECT_EQ(outcome.err, load_failure(c.last_tried));
	}
}

// Paths are bytes: names that are not UTF-8 work like any other, in the
// loader's own location and along the variable.
TEST_P(ReliabilityTest, PathsThatAreNotUtf8)
{
	std::string odd = "\xff\xfe\x80 \xc3\x28";
	std::string loader = place_loader(odd + "/bin");
	std::string library = at(odd + "/bin/" + install_relative_path(build()));
	copy_file(build().report_entry, library);
	EXPECT_EQ(loaded_library(start(loader)), library);

	unlink(library.c_str());
	place(build().report_entry, "\xc3\x28" "dir\xff/ruvex.so");
	EXPECT_EQ(loaded_library(start(loader, {"ZELKDLLPATH=" + at("\xc3\x28" "dir\xff")})),
		  at("\xc3\x28" "dir\xff/ruvex.so"));
}

// Candidates that exist but are no library file the loader can open: a
// directory, a file it may not read, and an element that is a file.  Each
// is passed over; alone, it is what the failure line describes.
TEST_P(ReliabilityTest, CandidatesThatCannotBeOpened)
{
	// As root every file is readable; an ordinary user's view is what
	// counts, so root starts everything as uid 65534, from where that
	// user can reach it.
	bool as_nobody = geteuid() == 0;
	if (as_nobody)
		use_public_root();
	std::string loader = place_loader("bin");
	std::string dlerror_of = at("bin/dlerror_of");
	copy_file(build().dlerror_of, dlerror_of);
	place(build().report_entry, "good/ruvex.so");
	make_dirs(at("dir/ruvex.so"));
	place(build().report_entry, "unreadable/ruvex.so");
	chmod(at("unreadable/ruvex.so").c_str(), 0);
	std::ofstream(at("file")) << "a file, not a directory\n";

	for (const char *element : {"dir", "unreadable", "file"}) {
		SCOPED_TRACE(element);
		std::string candidate = at(element) + "/ruvex.so";
		std::string reason = dlerror_text(dlerror_of, "now", candidate, root, as_nobody);
		ASSERT_NE(reason, "opened");

		Launch launch = launch_in_root(loader, {}, {"ZELKDLLPATH=" + at(element) + ":" + at("good")});
		launch.as_nobody = as_nobody;
		EXPECT_EQ(loaded_library(run(launch)), at("good/ruvex.so"));

		launch.env = {"ZELKDLLPATH=" + at(element)};
		Outcome alone = run(launch);
		EXPECT_EQ(alone.status, 1);
		EXPECT_EQ(alone.err, "zelk: could not load ruvex.so: " + reason + "\n");
	}
}

}  // namespace
