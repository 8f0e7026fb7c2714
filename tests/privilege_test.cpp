// SPDX-License-Identifier: MIT
// A loader started with privileges (setuid root, or a file capability) by
// an ordinary user must not open what that user's ZELKDLLPATH names; its own
// location still counts.  Nothing can be preloaded into such a start, so
// what was opened shows in the file system: the user's library leaves a
// mark beside itself when it is opened.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "loader_test.h"

namespace {

using PrivilegeTest = LoaderTest;
ZELK_FOR_BOTH_BUILDS(PrivilegeTest);

const uid_t nobody = 65534;

TEST_P(PrivilegeTest, PrivilegedStartIgnoresTheVariable)
{
	std::string why = use_privileged_root();
	if (!why.empty())
		GTEST_SKIP() << why;

	// The caller's own directory and library.
	std::string user_library = at("user/ruvex.so");
	std::string mark = user_library + ".opened";
	place(build().mark_opened, "user/ruvex.so");
	ASSERT_EQ(chown(at("user").c_str(), nobody, nobody), 0);
	ASSERT_EQ(chown(user_library.c_str(), nobody, nobody), 0);
	std::string location = at("bin/" + install_relative_path(build()));

	enum Privilege { NONE, SETUID_ROOT, FILE_CAPABILITY };
	RowsNotRun not_run;
	for (Privilege privilege : {NONE, SETUID_ROOT, FILE_CAPABILITY}) {
		const char *what = privilege == NONE ? "no privilege"
				   : privilege == SETUID_ROOT ? "setuid root" : "file capability";
		SCOPED_TRACE(what);
		std::string loader = place_loader("bin");
		if (privilege == SETUID_ROOT) {
			ASSERT_EQ(chmod(loader.c_str(), 04755), 0);
		}
		if (privilege == FILE_CAPABILITY) {
			if (std::string(ZELK_SETCAP).empty()) {
				note_not_run(not_run, what, "setcap is not installed (Debian package libcap2-bin)");
				continue;
			}
			Outcome set = set_file_capabilities(loader, "cap_net_bind_service=ep");
			ASSERT_EQ(set.status, 0) << set.err;
		}
		bool secure = privilege != NONE;

		Launch launch = launch_in_root(loader, {}, {"ZELKDLLPATH=" + at("user")});
		launch.as_nobody = true;
		unlink(mark.c_str());
		Outcome outcome = run(launch);
		if (secure) {
			EXPECT_EQ(outcome.status, 1);
			EXPECT_EQ(outcome.err, load_failure(location));
		} else {
			EXPECT_EQ(loaded_library(outcome), user_library);
		}
		EXPECT_EQ(access(mark.c_str(), F_OK) == 0, !secure);

		// The location's candidate still opens, and the start really was
		// a privileged one.
		copy_file(build().report_entry, location);
		unlink(mark.c_str());
		outcome = run(launch);
		EXPECT_EQ(loaded_library(outcome), location);
		EXPECT_EQ(report_value(parse_report(outcome.out), "secure"), secure ? "1" : "0");
		EXPECT_NE(access(mark.c_str(), F_OK), 0);
		unlink(location.c_str());
	}
	skip_if_rows_not_run(not_run);
}

}  // namespace
