// SPDX-License-Identifier: MIT
// What the dynamic linker does with the candidates the loader hands it: in
// every path given to dlopen it replaces $ORIGIN (the loader's own
// directory), $LIB and $PLATFORM, and their ${...} forms, wherever they
// stand.  The loader passes its candidates on as it formed them; these
// tests pin what a user then sees, along ZELKDLLPATH and in the loader's
// own directory.

#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "loader_test.h"

namespace {

class DynamicLinkerTest : public LoaderTest {
protected:
	// text with {root}, {origin} (the loader's directory, bin), {lib},
	// {platform}, {processor} and {install} filled in.
	std::string fill(std::string text) const
	{
		const std::pair<std::string, std::string> fields[] = {
		    {"{root}", root},
		    {"{origin}", at("bin")},
		    {"{lib}", dynamic_string_token(build(), "LIB")},
		    {"{platform}", dynamic_string_token(build(), "PLATFORM")},
		    {"{processor}", processor_dir(build())},
		    {"{install}", install_relative_path(build())},
		};
		for (const auto &[field, value] : fields)
			for (size_t at; (at = text.find(field)) != std::string::npos;)
				text.replace(at, field.size(), value);
		return text;
	}
};
ZELK_FOR_BOTH_BUILDS(DynamicLinkerTest);

// Along ZELKDLLPATH the tokens are replaced; anything else that looks like
// a variable is a name like any other.  A decoy without the entry waits
// where the element, taken byte for byte, would lead.
TEST_P(DynamicLinkerTest, TokensAlongTheVariableAreReplaced)
{
	std::string loader = place_loader("bin");
	struct Case {
		const char *element;
		const char *tail;     // after the element: "{processor}/ruvex.so" or "ruvex.so"
		const char *library;  // what opens, relative to the current directory
	} cases[] = {
	    {"$ORIGIN", "{processor}/ruvex.so", "{origin}/{processor}/ruvex.so"},
	    {"${ORIGIN}/", "{processor}/ruvex.so", "{origin}/{processor}/ruvex.so"},
	    {"$ORIGIN/rt", "ruvex.so", "{origin}/rt/ruvex.so"},
	    {"rt/$LIB", "{processor}/ruvex.so", "rt/{lib}/{processor}/ruvex.so"},
	    {"rt/${PLATFORM}-x", "ruvex.so", "rt/{platform}-x/ruvex.so"},
	    {"$ORIGINAL", "{processor}/ruvex.so", "$ORIGINAL/{processor}/ruvex.so"},
	    {"$HOME/rt", "ruvex.so", "$HOME/rt/ruvex.so"},
	    {"$lib", "ruvex.so", "$lib/ruvex.so"},
	    {"${ORIGIN", "ruvex.so", "${ORIGIN/ruvex.so"},
	    {"$", "ruvex.so", "$/ruvex.so"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.element);
		std::string library = fill(c.library);
		std::string literal = std::string(c.element) + (c.element[strlen(c.element) - 1] == '/' ? "" : "/") +
				      fill(c.tail);
		if (literal != library)
			place(build().no_entry, literal);
		place(build().no_entry, "home/rt/ruvex.so");
		copy_file(build().report_entry, library[0] == '/' ? library : at(library));

		Outcome outcome = start(loader, {"HOME=" + at("home"),
						 std::string("ZELKDLLPATH=") + c.element});
		EXPECT_EQ(loaded_library(outcome), library);
		for (const char *made : {"$ORIGIN", "${ORIGIN}", "bin/rt", "bin/{processor}", "rt",
					 "$ORIGINAL", "$HOME", "$lib", "${ORIGIN", "$", "home"})
			remove_tree(at(fill(made)));
	}
}

// Where nothing opens, some of the dynamic linker's reasons name the path
// as the loader gave it (no file, a library for the other processor), others
// as replaced (a file that is no library, a symbol left unresolved).
TEST_P(DynamicLinkerTest, ReasonsNameThePathAsGivenOrAsReplaced)
{
	std::string loader = place_loader("bin");
	std::string replaced = at("bin/rt/ruvex.so");
	struct Case {
		const char *what;
		const char *library;  // at bin/rt/ruvex.so; null: nothing there
		std::string reason;
	} cases[] = {
	    {"no file", nullptr,
	     "$ORIGIN/rt/ruvex.so: cannot open shared object file: No such file or directory"},
	    {"other processor", other_processor(build()).report_entry,
	     "$ORIGIN/rt/ruvex.so: wrong ELF class: ELFCLASS" + std::to_string(other_processor(build()).bits)},
	    {"not a library", ZELK_MANUAL_DIR "/zelk.1",
	     replaced + ": invalid ELF header"},
	    {"unresolvable symbol", build().unresolved_symbol,
	     replaced + ": undefined symbol: zelk_fixture_function_nobody_defines"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.library != nullptr)
			copy_file(c.library, replaced);
		Outcome outcome = start(loader, {"ZELKDLLPATH=$ORIGIN/rt"});
		EXPECT_EQ(outcome.status, 1);
		EXPECT_EQ(outcome.err, "zelk: could not load ruvex.so: " + c.reason + "\n");
		EXPECT_EQ(outcome.out, "");
		unlink(replaced.c_str());
	}
}

// A token in the loader's own directory is replaced too, so a loader
// installed under such a name never opens the runtime installed beside it,
// and its message names a file that exists; what opens instead is the
// library at the replaced path.  The loader hands over its candidate as it
// formed it.
TEST_P(DynamicLinkerTest, TokenInTheLoadersOwnDirectory)
{
	struct Case {
		const char *loader_dir;
		const char *candidate;  // as the loader forms it
		const char *replaced;   // as the dynamic linker opens it
	} cases[] = {
	    {"x/$ORIGIN/bin", "x/$ORIGIN/bin/{install}", "x/{root}/x/$ORIGIN/bin/bin/{install}"},
	    {"t/$LIB-/loader", "t/$LIB-/dlls/ruvex/ruvex.so", "t/{lib}-/dlls/ruvex/ruvex.so"},
	    {"t/${PLATFORM}/bin", "t/${PLATFORM}/bin/{install}", "t/{platform}/bin/{install}"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.loader_dir);
		std::string loader = place_loader(c.loader_dir);
		std::string candidate = at(fill(c.candidate)), replaced = at(fill(c.replaced));
		copy_file(build().report_entry, candidate);

		Outcome outcome = start_recorded(loader);
		EXPECT_EQ(outcome.status, 1);
		EXPECT_EQ(outcome.err, "zelk: could not load ruvex.so: " + candidate +
					       ": cannot open shared object file: No such file or directory\n");
		EXPECT_EQ(access(candidate.c_str(), R_OK), 0);
		EXPECT_EQ(opened_paths(), std::vector<std::string>{candidate});

		copy_file(build().report_entry, replaced);
		EXPECT_EQ(loaded_library(start(loader)), replaced);
		remove_tree(at("x"));
		remove_tree(at("t"));
		unlink(call_log().c_str());
	}
}

// In a privileged start the dynamic linker refuses a path with $ORIGIN
// altogether, so nothing opens, neither as named nor as replaced; the
// other tokens it still replaces.
TEST_P(DynamicLinkerTest, PrivilegedStartRefusesOriginInItsOwnDirectory)
{
	std::string why = use_privileged_root();
	if (!why.empty())
		GTEST_SKIP() << why;

	struct Case {
		const char *loader_dir;
		const char *candidate;
		const char *replaced;
		bool opens;  // the replaced path
	} cases[] = {
	    {"x/$ORIGIN/bin", "x/$ORIGIN/bin/{install}", "x/{root}/x/$ORIGIN/bin/bin/{install}", false},
	    {"t/$LIB-/bin", "t/$LIB-/bin/{install}", "t/{lib}-/bin/{install}", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.loader_dir);
		std::string loader = place_loader(c.loader_dir);
		ASSERT_EQ(chmod(loader.c_str(), 04755), 0);
		std::string candidate = at(fill(c.candidate)), replaced = at(fill(c.replaced));
		copy_file(build().mark_opened, candidate);
		copy_file(c.opens ? build().report_entry : build().mark_opened, replaced);

		Launch launch = launch_in_root(loader);
		launch.as_nobody = true;
		Outcome outcome = run(launch);
		if (c.opens) {
			EXPECT_EQ(loaded_library(outcome), replaced);
			EXPECT_EQ(report_value(parse_report(outcome.out), "secure"), "1");
		} else {
			EXPECT_EQ(outcome.status, 1);
			EXPECT_EQ(outcome.err, "zelk: could not load ruvex.so: " + candidate +
						       ": cannot open shared object file: No such file or directory\n");
			EXPECT_NE(access((replaced + ".opened").c_str(), F_OK), 0);
		}
		EXPECT_NE(access((candidate + ".opened").c_str(), F_OK), 0);
		remove_tree(at("x"));
		remove_tree(at("t"));
	}
}

}  // namespace
