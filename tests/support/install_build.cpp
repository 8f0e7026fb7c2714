// SPDX-License-Identifier: MIT
#include "install_build.h"

// Builds a cmake --install command line and hands it to run(), which throws if cmake cannot be
// started but returns cmake's own failure as a status.
Outcome install_build(const std::string &prefix, const std::string &destdir, bool strip)
{
	Launch launch;
	launch.program = ZELK_CMAKE;
	launch.argv = {"cmake", "--install", ZELK_BUILD_DIR, "--prefix", prefix};
	if (strip)
		launch.argv.push_back("--strip");
	launch.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
	if (!destdir.empty())
		launch.env.push_back("DESTDIR=" + destdir);
	return run(launch);
}
