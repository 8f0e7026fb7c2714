// SPDX-License-Identifier: MIT
// Where the loader looks for ruvex.so, in which order, and what ends the
// search.

#include <unistd.h>

#include <fstream>

#include "loader_test.h"

namespace {

using SearchTest = LoaderTest;
ZELK_FOR_BOTH_BUILDS(SearchTest);

std::string expand(std::string text, const Build &build)
{
	const std::string install = "{install}", processor = "{processor}";
	for (size_t at; (at = text.find(install)) != std::string::npos;)
		text.replace(at, install.size(), install_relative_path(build));
	for (size_t at; (at = text.find(processor)) != std::string::npos;)
		text.replace(at, processor.size(), processor_dir(build));
	return text;
}

// The loader's directory decides: a last component of exactly "loader" is a
// build tree, anything else an installed layout.  A decoy without the entry
// waits at the candidate of the other kind and along ZELKDLLPATH.
TEST_P(SearchTest, LocationGivesExactlyOneCandidate)
{
	struct Case {
		const char *loader_dir;
		const char *library;
	} cases[] = {
	    {"tree/loader", "tree/dlls/ruvex/ruvex.so"},
	    {"loader/loader", "loader/dlls/ruvex/ruvex.so"},
	    {"opt/x/bin", "opt/x/bin/{install}"},
	    {"src/myloader", "src/myloader/{install}"},
	    {"src/loadex", "src/loadex/{install}"},
	    {"src/Loader", "src/Loader/{install}"},
	    {"src/loaders", "src/loaders/{install}"},
	    {"src/loader.d", "src/loader.d/{install}"},
	    {"src/loader/bin", "src/loader/bin/{install}"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.loader_dir);
		std::string dir = std::string("case/") + c.loader_dir;
		std::string loader = place_loader(dir);
		place(build().no_entry, dir + "/" + install_relative_path(build()));
		place(build().no_entry, parent_of(dir) + "/dlls/ruvex/ruvex.so");
		place(build().no_entry, "case/path/ruvex.so");
		std::string library = at("case/" + expand(c.library, build()));
		copy_file(build().report_entry, library);

		Outcome outcome = start_recorded(loader, {"ZELKDLLPATH=" + at("case/path")});
		EXPECT_EQ(loaded_library(outcome), library);
		EXPECT_EQ(opened_paths(), std::vector<std::string>{library});
		EXPECT_FALSE(read_search_path());
		remove_tree(at("case"));
		unlink(call_log().c_str());
	}
}

// The top of the file system: an executable in "/" keeps "/" as its
// directory, "/loader" is a build tree whose top is "/", and a directory
// shorter than "/loader" is an installed layout.
TEST_P(SearchTest, LocationAtTheTopOfTheFileSystem)
{
	struct Case {
		const char *loader_dir;
		const char *library;  // as the loader names it
	} cases[] = {
	    {"/", "/{install}"},
	    {"/loader", "/dlls/ruvex/ruvex.so"},
	    {"/opt", "/opt/{install}"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.loader_dir);
		std::string new_root = at("root");
		std::string libc_dir = install_runtime_of(build().loader, new_root);
		std::string loader = std::string(c.loader_dir == std::string("/") ? "" : c.loader_dir) +
				     "/" + build().name;
		copy_file(build().loader, new_root + loader);
		std::string library = expand(c.library, build());
		// "/.." is "/" itself: the file goes where the kernel will look.
		std::string file = library.rfind("/../", 0) == 0 ? library.substr(3) : library;
		copy_file(build().report_entry, new_root + file);

		Launch launch;
		launch.program = loader;
		launch.argv = {loader};
		launch.env = {"LD_LIBRARY_PATH=" + libc_dir};
		launch.new_root = new_root;
		Outcome outcome = run(launch);
		if (outcome.skipped)
			GTEST_SKIP() << outcome.skip_reason;
		EXPECT_EQ(loaded_library(outcome), library);
		remove_tree(new_root);
	}
}

// argv[0] is never consulted: only the real file's directory counts, however
// the loader was started.
TEST_P(SearchTest, LocationIsTheRealFileNotHowItWasStarted)
{
	std::string loader = place_loader("real/bin");
	std::string library = at("real/bin/" + install_relative_path(build()));
	copy_file(build().report_entry, library);
	// A decoy layout where a link, a misleading argv[0] or the current
	// directory would point instead.
	std::string decoy = place_loader("decoy/loader");
	place(build().no_entry, "decoy/dlls/ruvex/ruvex.so");
	place(build().no_entry, "decoy/loader/" + install_relative_path(build()));
	make_symlink(loader, at("decoy/loader/linked"));
	make_symlink("../../real/bin/" + std::string(build().name), at("decoy/bin/relative-link"));

	struct Case {
		std::string program, argv0, cwd;
	} cases[] = {
	    {loader, "", root},
	    {loader, decoy, root},
	    {loader, build().name, at("decoy/loader")},
	    {at("decoy/loader/linked"), at("decoy/loader/linked"), at("decoy")},
	    {at("decoy/bin/relative-link"), "relative-link", at("decoy/bin")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.program + " as argv[0] '" + c.argv0 + "' in " + c.cwd);
		Launch launch;
		launch.program = c.program;
		launch.argv = {c.argv0, "--help"};
		launch.cwd = c.cwd;
		Outcome outcome = run(launch);
		EXPECT_EQ(loaded_library(outcome), library);
		Report report = parse_report(outcome.out);
		EXPECT_EQ(report_values(report, "arg"), (std::vector<std::string>{c.argv0, "--help"}));
	}
}

// The loader takes the kernel's link to itself as its real path, and asks
// realpath only where the link cannot be taken as it stands.  Either way its
// directory must be the one realpath gives for the running file in the same
// process (same mounts, same root), which the runtime records; where
// realpath fails, the location gives nothing and the variable is searched.
TEST_P(SearchTest, OwnPathIsWhatRealpathGives)
{
	const std::string name = build().name, rel = install_relative_path(build());
	std::string loader = place_loader("real/bin");
	copy_file(loader, at("real/bin/" + name + " (deleted)"));
	place(build().report_entry, "real/bin/" + rel);
	make_symlink(loader, at("links/" + name));
	make_symlink("../real/bin/" + name, at("links/relative"));
	make_symlink("real", at("via"));
	make_symlink("real/bin", at("bin-link"));
	make_dirs(at("mnt/bin"));
	place(build().report_entry, "mnt/bin/" + rel);
	place(build().report_entry, "path/ruvex.so");

	std::string deep = make_deep_dir(root, 25);
	copy_into_deep_dir(build().loader, deep, name);

	std::string new_root = at("new-root");
	std::string libc_dir = install_runtime_of(build().loader, new_root);
	copy_file(build().loader, new_root + "/opt/bin/" + name);
	copy_file(build().report_entry, new_root + "/opt/bin/" + rel);
	copy_file(build().report_entry, new_root + "/path/ruvex.so");

	const std::vector<std::string> variable = {"ZELKDLLPATH=" + at("path")};
	auto launch_of = [&](const std::string &program, const std::string &cwd) {
		return Launch{.program = program, .argv = {program}, .env = variable, .cwd = cwd};
	};
	struct Case {
		const char *what;
		Launch launch;
		std::string by_variable;  // the variable's library, as the loader names it
	};
	std::vector<Case> cases = {
	    {"installed", launch_of(loader, root), at("path/ruvex.so")},
	    {"through a link", launch_of(at("links/" + name), root), at("path/ruvex.so")},
	    {"through a relative link", launch_of("./relative", at("links")), at("path/ruvex.so")},
	    {"a linked directory on the way", launch_of(at("via/bin/" + name), root), at("path/ruvex.so")},
	    {"its directory a link", launch_of(at("bin-link/" + name), root), at("path/ruvex.so")},
	    {"named like a deleted file", launch_of(at("real/bin/" + name + " (deleted)"), root),
	     at("path/ruvex.so")},
	    {"bind mount",
	     {.program = at("mnt/bin/" + name), .argv = {at("mnt/bin/" + name)}, .env = variable, .cwd = root,
	      .bind_mounts = {{at("real/bin"), at("mnt/bin")}}},
	     at("path/ruvex.so")},
	    {"chroot",
	     {.program = "/opt/bin/" + name, .argv = {"/opt/bin/" + name},
	      .env = {"LD_LIBRARY_PATH=" + libc_dir, "ZELKDLLPATH=/path"}, .cwd = "/", .new_root = new_root},
	     "/path/ruvex.so"},
	    {"deeper than PATH_MAX", launch_of("./" + name, deep), at("path/ruvex.so")},
	    {"without /proc", {.program = loader, .argv = {loader}, .env = variable, .cwd = root, .hide_proc = true},
	     at("path/ruvex.so")},
	};

	RowsNotRun not_run;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Outcome outcome = run(c.launch);
		if (not_run_here(not_run, c.what, outcome))
			continue;
		std::string real = report_value(parse_report(outcome.out), "self.realpath");
		std::string library = loaded_library(outcome);
		if (real == "<failed>")
			EXPECT_EQ(library, c.by_variable);
		else
			EXPECT_EQ(library, parent_of(real) + "/" + rel);
	}
	skip_if_rows_not_run(not_run);
}

// A build tree's candidate that fails goes straight to ZELKDLLPATH; the
// install-relative path is never tried from a build tree.
TEST_P(SearchTest, FailedBuildTreeCandidateGoesOnToTheVariable)
{
	struct Case {
		const char *what;
		const char *at_build_tree;  // null: nothing there
	} cases[] = {
	    {"missing", nullptr},
	    {"other processor", other_processor(build()).report_entry},
	    {"unresolvable symbol", build().unresolved_symbol},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string loader = place_loader("case/tree/loader");
		place(build().no_entry, "case/tree/loader/" + install_relative_path(build()));
		if (c.at_build_tree != nullptr)
			place(c.at_build_tree, "case/tree/dlls/ruvex/ruvex.so");
		place(build().report_entry, "case/path/ruvex.so");

		Outcome outcome = start_recorded(loader, {"ZELKDLLPATH=" + at("case/path")});
		EXPECT_EQ(loaded_library(outcome), at("case/path/ruvex.so"));
		EXPECT_EQ(opened_paths(), (std::vector<std::string>{
					      at("case/tree/dlls/ruvex/ruvex.so"),
					      at("case/path/" + processor_dir(build()) + "/ruvex.so"),
					      at("case/path/ruvex.so"),
					  }));
		remove_tree(at("case"));
		unlink(call_log().c_str());
	}
}

// Along ZELKDLLPATH each element gives its processor subdirectory, then the
// element itself; empty elements vanish and a trailing slash is not doubled.
TEST_P(SearchTest, VariableCandidatesInOrder)
{
	std::string loader = place_loader("bin");
	std::string p = processor_dir(build());
	std::vector<std::string> all = {
	    at("bin/" + install_relative_path(build())),
	    at("a/" + p + "/ruvex.so"),
	    at("a/ruvex.so"),
	    at("b/" + p + "/ruvex.so"),
	    at("b/ruvex.so"),
	};
	std::string value = "ZELKDLLPATH=" + at("a") + "::" + at("b") + "/";

	Outcome none = start_recorded(loader, {value});
	EXPECT_EQ(none.status, 1);
	EXPECT_EQ(none.err, load_failure(all.back()));
	EXPECT_EQ(none.out, "");
	EXPECT_EQ(opened_paths(), all);
	// The recorder sees the variable read, so where it sees nothing, the
	// loader read nothing.
	EXPECT_TRUE(read_search_path());

	// Each candidate, placed alone, is found after exactly the ones before
	// it; an earlier candidate wins over all later ones.
	for (size_t i = 1; i < all.size(); i++) {
		SCOPED_TRACE(all[i]);
		unlink(call_log().c_str());
		for (size_t j = i; j < all.size(); j++)
			copy_file(j == i ? build().report_entry : build().no_entry, all[j]);
		Outcome outcome = start_recorded(loader, {value});
		EXPECT_EQ(loaded_library(outcome), all[i]);
		EXPECT_EQ(opened_paths(), std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i) + 1));
		for (size_t j = i; j < all.size(); j++)
			unlink(all[j].c_str());
	}
}

// The loader uses elements byte for byte, relative to the current directory
// when they do not begin with '/': no trimming, no tilde or shell-variable
// expansion, no normalising.  (The dynamic linker's own tokens, which it
// replaces, are in dynamic_linker_test.cpp.)
TEST_P(SearchTest, ElementsAreUsedAsTheyStand)
{
	std::string loader = place_loader("bin");
	make_dirs(at("home"));
	struct Case {
		const char *element;
		const char *expected;  // relative to the current directory
	} cases[] = {
	    {"lib", "lib/{processor}/ruvex.so"},
	    {"lib/", "lib/ruvex.so"},
	    {" blank ", " blank /ruvex.so"},
	    {"~/rt", "~/rt/ruvex.so"},
	    {"$HOME/rt", "$HOME/rt/ruvex.so"},
	    {"a//b", "a//b/ruvex.so"},
	    {"a;b", "a;b/{processor}/ruvex.so"},
	    {"./x/../y", "./x/../y/ruvex.so"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.element);
		std::string expected = expand(c.expected, build());
		make_dirs(at("x"));
		place(build().report_entry, expected);
		// Where a shell would have taken these elements instead.
		place(build().no_entry, "home/rt/ruvex.so");
		place(build().no_entry, "blank/ruvex.so");

		Outcome outcome = start(loader, {"HOME=" + at("home"),
						 std::string("ZELKDLLPATH=") + c.element});
		EXPECT_EQ(loaded_library(outcome), expected);
		remove_tree(at(expected));
	}
}

// With a library at the location, ZELKDLLPATH is not even read.
TEST_P(SearchTest, LocationWinsAndTheVariableIsNotRead)
{
	std::string loader = place_loader("bin");
	std::string library = at("bin/" + install_relative_path(build()));
	copy_file(build().report_entry, library);
	place(build().report_entry, "path/ruvex.so");
	place(build().report_entry, "path/" + processor_dir(build()) + "/ruvex.so");

	Outcome outcome = start_recorded(loader, {"ZELKDLLPATH=" + at("path")});
	EXPECT_EQ(loaded_library(outcome), library);
	EXPECT_FALSE(read_search_path());
}

// A variable with no element adds no candidate: the message still speaks of
// the location's candidate.
TEST_P(SearchTest, VariableWithoutElementsAddsNothing)
{
	std::string loader = place_loader("tree/loader");
	std::string candidate = at("tree/dlls/ruvex/ruvex.so");
	std::vector<std::vector<std::string>> envs = {
	    {}, {"ZELKDLLPATH="}, {"ZELKDLLPATH=:::"}, {"ZELKDLLPATH=:"}};
	for (const auto &env : envs) {
		SCOPED_TRACE(env.empty() ? "unset" : env[0]);
		unlink(call_log().c_str());
		Outcome outcome = start_recorded(loader, env);
		EXPECT_EQ(outcome.status, 1);
		EXPECT_EQ(outcome.err, load_failure(candidate));
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(opened_paths(), std::vector<std::string>{candidate});
	}
}

// The first library that opens ends the search, with or without the entry;
// one that fails to open (other processor, symbol left unresolved under
// immediate binding, not a library at all) is passed over.
TEST_P(SearchTest, FirstLibraryThatOpensEndsTheSearch)
{
	std::string loader = place_loader("bin");
	std::string sub = "path/" + processor_dir(build()) + "/ruvex.so";
	place(build().report_entry, "path/ruvex.so");
	place(build().report_entry, "later/ruvex.so");
	std::string value = "ZELKDLLPATH=" + at("path") + ":" + at("later");

	make_dirs(at("text"));
	std::ofstream(at("text/ruvex.so")) << "not a library\n";
	struct Case {
		const char *what;
		std::string at_sub;
		bool opens;
	} cases[] = {
	    {"other processor", other_processor(build()).report_entry, false},
	    {"unresolvable symbol", build().unresolved_symbol, false},
	    {"not a library", at("text/ruvex.so"), false},
	    {"no entry", build().no_entry, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(call_log().c_str());
		copy_file(c.at_sub, at(sub));
		Outcome outcome = start_recorded(loader, {value});
		std::vector<std::string> paths = opened_paths();
		ASSERT_GE(paths.size(), 2u);
		EXPECT_EQ(paths[1], at(sub));
		if (c.opens) {
			EXPECT_EQ(outcome.status, 1);
			EXPECT_EQ(outcome.err, ENTRY_MISSING);
			EXPECT_EQ(paths.size(), 2u);
		} else {
			EXPECT_EQ(loaded_library(outcome), at("path/ruvex.so"));
			EXPECT_EQ(paths.size(), 3u);
		}
	}
}

// Immediate binding is what rejects a library with an unresolvable symbol:
// lazily it would open.
TEST_P(SearchTest, UnresolvableSymbolFailsUnderImmediateBinding)
{
	std::string loader = place_loader("bin");
	std::string library = at("bin/" + install_relative_path(build()));
	copy_file(build().unresolved_symbol, library);
	ASSERT_EQ(dlerror_text(build().dlerror_of, "lazy", library), "opened");

	Outcome outcome = start(loader);
	EXPECT_EQ(outcome.status, 1);
	EXPECT_EQ(outcome.err, load_failure(library));
	EXPECT_NE(outcome.err.find("zelk_fixture_function_nobody_defines"), std::string::npos);
}

// Where the loader cannot tell its own path (no /proc, a path longer than
// PATH_MAX, its file removed while it started, so that the link ends in
// " (deleted)" and realpath fails), it tries no location candidate and reads
// ZELKDLLPATH.  A library waits at the install-relative place of the
// loader's directory, where the location would have led.
TEST_P(SearchTest, WithoutItsOwnPathOnlyTheVariableIsSearched)
{
	std::string p = processor_dir(build());
	place(build().report_entry, "path/ruvex.so");
	std::string deep = make_deep_dir(root, 25);
	copy_into_deep_dir(build().loader, deep, build().name);
	std::string variable = "ZELKDLLPATH=" + at("path");
	std::string recorder = preload({build().record_calls});
	std::string both = preload({build().record_calls, build().remove_self});

	struct Case {
		const char *what;
		std::string dir, program, preload;
		bool hide_proc;
	} cases[] = {
	    {"without /proc", root + "/bin", at("bin/") + build().name, recorder, true},
	    {"deeper than PATH_MAX", deep, "./" + std::string(build().name), recorder, false},
	    {"removed while it started", root + "/bin", at("bin/") + build().name, both, false},
	};
	RowsNotRun not_run;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.dir != deep) {
			place_loader("bin");
			place(build().report_entry, "bin/" + install_relative_path(build()));
		}
		unlink(call_log().c_str());
		Launch launch;
		launch.program = c.program;
		launch.argv = {c.program};
		launch.cwd = c.dir;
		launch.hide_proc = c.hide_proc;
		launch.env = {variable, c.preload, "ZELK_TEST_CALL_LOG=" + call_log()};
		Outcome outcome = run(launch);
		if (not_run_here(not_run, c.what, outcome))
			continue;
		EXPECT_EQ(loaded_library(outcome), at("path/ruvex.so"));
		EXPECT_EQ(opened_paths(), (std::vector<std::string>{at("path/" + p + "/ruvex.so"),
								    at("path/ruvex.so")}));
		EXPECT_TRUE(read_search_path());
	}
	EXPECT_NE(access(at("bin/" + std::string(build().name)).c_str(), F_OK), 0);
	skip_if_rows_not_run(not_run);
}

// Without /proc the loader cannot find itself: it goes to the variable
// silently, and with nothing to try it still says one line.
TEST_P(SearchTest, WithoutProcOnlyTheVariableIsSearched)
{
	std::string loader = place_loader("bin");
	place(build().no_entry, "bin/" + install_relative_path(build()));
	place(build().report_entry, "path/ruvex.so");

	Launch launch = launch_in_root(loader, {}, {"ZELKDLLPATH=" + at("path")});
	launch.hide_proc = true;
	Outcome found = run(launch);
	if (found.skipped)
		GTEST_SKIP() << found.skip_reason;
	EXPECT_EQ(loaded_library(found), at("path/ruvex.so"));

	for (const char *empty : std::initializer_list<const char *>{"ZELKDLLPATH=", "ZELKDLLPATH=::", nullptr}) {
		SCOPED_TRACE(empty != nullptr ? empty : "unset");
		launch.env.clear();
		if (empty != nullptr)
			launch.env.push_back(empty);
		Outcome none = run(launch);
		EXPECT_EQ(none.status, 1);
		EXPECT_EQ(none.err, "zelk: could not load ruvex.so: no candidate path could be formed\n");
		EXPECT_EQ(none.out, "");
	}
}

}  // namespace
