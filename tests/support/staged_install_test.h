// SPDX-License-Identifier: MIT
// The shape of the tests that use zelk as a runtime author does: the build
// under test installed into a fresh prefix, which other users can reach
// (the staged loaders start from there), and a fresh work directory.
#pragma once

#include <gtest/gtest.h>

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

	std::string prefix;  // zelk's staged install
	std::string work;    // the test's scratch directory
};
