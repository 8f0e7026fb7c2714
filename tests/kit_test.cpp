// SPDX-License-Identifier: MIT
// The kit, used as a runtime author would: zelk installed into a staged
// prefix, a small runtime project outside the tree built against it for
// both processors (through the CMake package, and through pkg-config with
// a plain compiler line), installed into the same prefix and started by the
// staged loaders.

#include "loader_test.h"

namespace {

class KitTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		prefix = make_public_temp_dir();
		work = make_temp_dir();
		Outcome installed = tool({ZELK_CMAKE, "--install", ZELK_BUILD_DIR, "--prefix", prefix});
		ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
	}
	void TearDown() override
	{
		remove_tree(prefix);
		remove_tree(work);
	}

	// Runs a build tool in the work directory with a plain environment.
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

	// What each staged loader starts: the runtime says what it was handed.
	void expect_each_loader_starts(const std::string &kind) const
	{
		for (int bits : {32, 64}) {
			const Build &build = build_for(bits);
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

	std::string prefix;  // zelk's staged install, and the runtime's
	std::string work;    // the runtime's build
};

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
	Outcome built = tool({ZELK_CMAKE, "--build", build});
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	Outcome installed = tool({ZELK_CMAKE, "--install", build});
	ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
	expect_each_loader_starts("cmake");
}

TEST_F(KitTest, PkgConfigAndAPlainCompilerLineBuildARuntimeForEachLoader)
{
	// Only the staged zelk.pc, whatever the machine has installed.
	const std::string libdir = "PKG_CONFIG_LIBDIR=" + prefix + "/share/pkgconfig";
	auto asked = [&](const std::string &what) {
		Outcome outcome = tool({ZELK_PKG_CONFIG, what, "zelk"}, {libdir});
		EXPECT_EQ(outcome.status, 0) << outcome.err;
		return outcome.out;
	};
	EXPECT_EQ(asked("--cflags"), "-I" + prefix + "/include \n");
	EXPECT_EQ(asked("--variable=runtimedir_i386"), prefix + "/lib32/zelk/i386-unix\n");
	EXPECT_EQ(asked("--variable=runtimedir_x86_64"), prefix + "/lib64/zelk/x86_64-unix\n");
	EXPECT_EQ(asked("--variable=loader_i386"), prefix + "/bin/zelk\n");
	EXPECT_EQ(asked("--variable=loader_x86_64"), prefix + "/bin/zelk64\n");
	EXPECT_EQ(asked("--modversion"), ZELK_VERSION "\n");

	Outcome built = tool({"/bin/sh", ZELK_KIT_FIXTURES "/pkgconfig_runtime/build.sh"},
			     {libdir, "CC=" ZELK_C_COMPILER});
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	EXPECT_EQ(built.out + built.err, "");
	expect_each_loader_starts("pkg-config");
}

}  // namespace
