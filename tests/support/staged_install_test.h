// SPDX-License-Identifier: MIT
// The shape of the tests that use zelk as a runtime author does: the build
// under test installed into a fresh prefix, which other users can reach
// (the staged loaders start from there), and a fresh work directory where
// the runtime author's tools run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "install_build.h"

class StagedInstallTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		prefix = make_public_temp_dir();
		work = make_temp_dir();
		Outcome installed = install_build(prefix);
		ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
	}
	void TearDown() override
	{
		remove_tree(prefix);
		remove_tree(work);
	}

	// Runs a build tool in the work directory with a plain environment
	// and these variables.
	Outcome tool(std::vector<std::string> argv, std::vector<std::string> env = {}) const
	{
		Launch launch;
		launch.program = argv[0];
		launch.argv = std::move(argv);
		launch.env = {"PATH=/usr/bin:/bin", "HOME=" + work, "LC_ALL=C"};
		launch.env.insert(launch.env.end(), env.begin(), env.end());
		launch.cwd = work;
		return run(launch);
	}
	// Configures the kit's runtime project into build, with both
	// compilers named whatever the project's languages, finding zelk in
	// prefix_path (the staged install if empty).
	Outcome configure(const std::string &project, const std::string &build,
			  const std::vector<std::string> &options = {}, const std::string &prefix_path = "") const
	{
		return configure_source(ZELK_KIT_FIXTURES "/" + project, build, options, prefix_path);
	}
	// The same for a project anywhere, such as an installed example.
	Outcome configure_source(const std::string &source, const std::string &build,
				 const std::vector<std::string> &options = {},
				 const std::string &prefix_path = "") const
	{
		std::vector<std::string> argv = {ZELK_CMAKE, "--no-warn-unused-cli", "-S", source, "-B", build,
						  "-DCMAKE_PREFIX_PATH=" + (prefix_path.empty() ? prefix : prefix_path),
						  "-DCMAKE_C_COMPILER=" ZELK_C_COMPILER,
						  "-DCMAKE_CXX_COMPILER=" ZELK_CXX_COMPILER};
		argv.insert(argv.end(), options.begin(), options.end());
		return tool(argv);
	}

	std::string prefix;  // zelk's staged install
	std::string work;    // the test's scratch directory
};
