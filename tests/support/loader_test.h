// SPDX-License-Identifier: MIT
// The shape every loader test shares: a fresh temporary layout, the loader
// of one processor copied into it, and helpers to start it and read what
// the runtime and the call recorder saw.
#pragma once

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "harness.h"
#include "rows_not_run.h"

class LoaderTest : public ::testing::TestWithParam<int> {
protected:
	void SetUp() override { root = make_temp_dir(); }
	void TearDown() override
	{
		remove_tree(root);
		if (!carrier.empty())
			remove_tree(carrier);
	}

	// A directory of this test's whose path LD_PRELOAD can carry, wherever
	// the build and $TMPDIR lie; made when first asked for.
	const std::string &carrier_dir()
	{
		if (carrier.empty())
			carrier = make_public_temp_dir();
		return carrier;
	}

	std::string root;  // the fresh layout, with every link resolved

	// Moves the layout, still empty, to where uid 65534 can reach it.
	void use_public_root()
	{
		remove_tree(root);
		root = make_public_temp_dir();
	}

	// The same, for privileged copies of the loader: where a setuid bit
	// counts.  Returns why that cannot be here, or "".
	std::string use_privileged_root()
	{
		if (geteuid() != 0)
			return "only root can make setuid, setgid and file-capability copies of the loader";
		use_public_root();
		struct statvfs fs;
		if (statvfs(root.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0)
			return root + " lies on a file system mounted nosuid";
		return "";
	}

	// "LD_PRELOAD=" naming copies of these libraries in the carrier
	// directory.
	std::string preload(std::initializer_list<const char *> libraries)
	{
		std::string value;
		for (const char *library : libraries) {
			std::string copy = carrier_dir() + "/" + base_name(library);
			copy_file(library, copy);
			value += (value.empty() ? "" : ":") + copy;
		}
		return "LD_PRELOAD=" + value;
	}

	const Build &build() const { return build_for(GetParam()); }
	std::string at(const std::string &relative) const { return root + "/" + relative; }

	// Copies this build's loader into dir (relative to the layout) and
	// returns its full path.
	std::string place_loader(const std::string &dir) const
	{
		std::string loader = at(dir) + "/" + build().name;
		copy_file(build().loader, loader);
		return loader;
	}
	// A copy of this build's loader at relative whose location opens the
	// reporting runtime; returns the loader, and that library in *library.
	std::string place_reporting_loader(const std::string &relative, std::string *library = nullptr) const
	{
		std::string loader = at(relative);
		copy_file(build().loader, loader);
		std::string location = parent_of(loader) + "/" + install_relative_path(build());
		copy_file(build().report_entry, location);
		if (library != nullptr)
			*library = location;
		return loader;
	}
	void place(const char *library, const std::string &relative) const
	{
		copy_file(library, at(relative));
	}

	// A start of program in the layout's top, with these arguments after
	// argv[0] (program itself) and exactly this environment.
	Launch launch_in_root(const std::string &program, const std::vector<std::string> &args = {},
			      std::vector<std::string> env = {}) const
	{
		Launch launch;
		launch.program = program;
		launch.argv = {program};
		launch.argv.insert(launch.argv.end(), args.begin(), args.end());
		launch.env = std::move(env);
		launch.cwd = root;
		return launch;
	}

	// Starts the loader with exactly this environment and these arguments
	// after argv[0], which is the loader's own path.
	Outcome start(const std::string &loader, std::vector<std::string> env = {},
		      std::vector<std::string> args = {}) const
	{
		return run(launch_in_root(loader, args, std::move(env)));
	}

	// The same, with the call recorder preloaded.
	Outcome start_recorded(const std::string &loader, std::vector<std::string> env = {})
	{
		env.push_back(preload({build().record_calls}));
		env.push_back("ZELK_TEST_CALL_LOG=" + call_log());
		return start(loader, std::move(env));
	}
	std::string call_log() const { return at("calls.log"); }

	// The paths the loader handed to dlopen, in order; every open must ask
	// for immediate binding alone.
	std::vector<std::string> opened_paths() const
	{
		std::vector<std::string> paths;
		for (const std::string &line : read_lines(call_log())) {
			if (line.rfind("dlopen ", 0) != 0)
				continue;
			size_t space = line.find(' ', 7);
			EXPECT_EQ(line.substr(7, space - 7), "0x2") << line;
			paths.push_back(line.substr(space + 1));
		}
		return paths;
	}
	bool recorded(const std::string &line) const
	{
		for (const std::string &seen : read_lines(call_log()))
			if (seen == line)
				return true;
		return false;
	}
	// Whether the loader looked at ZELKDLLPATH, by either call.
	bool read_search_path() const
	{
		return recorded("getenv ZELKDLLPATH") || recorded("secure_getenv ZELKDLLPATH");
	}

	std::string load_failure(const std::string &last_candidate) const
	{
		return "zelk: could not load ruvex.so: " +
		       dlerror_text(build().dlerror_of, "now", last_candidate, root) + "\n";
	}

private:
	static std::string base_name(const std::string &path)
	{
		return path.substr(path.rfind('/') + 1);
	}

	std::string carrier;  // see carrier_dir()
};

inline const char ENTRY_MISSING[] = "zelk: __zelk_main function not found in ruvex.so\n";

// The library the report_entry fixture says it was opened as, or why not.
inline std::string loaded_library(const Outcome &outcome)
{
	if (outcome.status != 0 || !outcome.err.empty())
		return "<status " + std::to_string(outcome.status) + ": " + outcome.err + ">";
	return report_value(parse_report(outcome.out), "library");
}

inline std::string build_name(const ::testing::TestParamInfo<int> &info)
{
	return build_for(info.param).name;
}

#define ZELK_FOR_BOTH_BUILDS(suite) \
	INSTANTIATE_TEST_SUITE_P(Builds, suite, ::testing::ValuesIn(all_bits()), build_name)
