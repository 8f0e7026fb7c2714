// SPDX-License-Identifier: MIT
// The shape every zelk-trace test shares: a loader test with zelk-trace and
// both tracing libraries laid out as installed (TOP/bin/zelk-trace beside
// TOP/lib/zelk-trace/PROCESSOR/zelk-trace.so), below the carrier
// directory, where LD_PRELOAD and LD_AUDIT can name them.
#pragma once

#include "loader_test.h"

// build's processor as zelk-trace and the sample runtime name it in their
// lines.
inline std::string processor_name(const Build &build)
{
	return build.processor_name;
}

// Where build's tracing library lies below the top of zelk-trace's layout.
inline std::string tracing_library_below_top(const Build &build)
{
	return std::string("lib/zelk-trace/") + build.processor + "/zelk-trace.so";
}

class TraceToolTest : public LoaderTest {
protected:
	// zelk-trace and both tracing libraries below carrier_dir()/top_name;
	// returns the tool.
	std::string place_trace_tool(const std::string &top_name = "trace")
	{
		return place_trace_tool_at(carrier_dir() + "/" + top_name);
	}
	// The same below top, a directory anywhere.
	static std::string place_trace_tool_at(const std::string &top)
	{
		copy_file(ZELK_TRACE_TOOL, top + "/bin/zelk-trace");
		for (const Build &each : all_builds())
			copy_file(each.trace_library, top + "/" + tracing_library_below_top(each));
		return top + "/bin/zelk-trace";
	}
	// The tracing library of build (this test's by default) that
	// place_trace_tool(top_name) placed.
	std::string tool_library(const std::string &top_name = "trace") { return tool_library_of(build(), top_name); }
	std::string tool_library_of(const Build &of, const std::string &top_name = "trace")
	{
		return carrier_dir() + "/" + top_name + "/" + tracing_library_below_top(of);
	}
	// The same, as zelk-trace names it in its lines: by way of its own
	// directory.
	std::string tool_library_as_named(const std::string &top_name = "trace")
	{
		return carrier_dir() + "/" + top_name + "/bin/../" + tracing_library_below_top(build());
	}

	// The build of zelk-trace's own processor: one x86-64 program for
	// both loaders, so a library preloaded into zelk-trace is of this one.
	static const Build &tool_build() { return build_for(64); }

	// The first line of a trace of loader, and of zelk-trace's standard
	// error where the trace goes there.
	std::string first_line(const std::string &loader) const
	{
		return "zelk-trace: loader " + loader + " (" + processor_name() + ")";
	}

	// launch, with zelk-trace and these arguments in the program's place.
	static Launch with_tool(Launch launch, const std::string &tool, const std::vector<std::string> &args)
	{
		launch.program = tool;
		launch.argv = {tool};
		launch.argv.insert(launch.argv.end(), args.begin(), args.end());
		return launch;
	}

	// The traced start gave all the plain one gave, and its trace, the
	// file trace, begins with loader as zelk-trace found it.
	void expect_traced_as_plain(const Outcome &plain, const Outcome &traced, const std::string &trace,
				    const std::string &loader) const
	{
		EXPECT_EQ(traced.status, plain.status) << traced.err;
		EXPECT_EQ(traced.out, plain.out);
		EXPECT_EQ(traced.err, plain.err);
		std::vector<std::string> lines = read_lines(trace);
		EXPECT_EQ(lines.empty() ? "<no trace>" : lines.front(), first_line(loader));
	}

	// "VARIABLE=" naming the fixture at member, of both processors, as
	// file below carrier_dir()/dir, through $LIB: the 64-bit zelk-trace
	// and the loader of either processor each take their own.
	std::string for_each_processor(const std::string &variable, const std::string &dir,
				       const char *Build::*member, const std::string &file)
	{
		return variable + "=" + for_each_processor_path(dir, member, file);
	}
	// The path alone: carrier_dir()/dir/$LIB/file, each processor's file
	// where its dynamic linker expands $LIB.
	std::string for_each_processor_path(const std::string &dir, const char *Build::*member,
					    const std::string &file)
	{
		return for_each_processor_path(dir, build_for(32).*member, build_for(64).*member, file);
	}
	std::string for_each_processor_path(const std::string &dir, const std::string &file32,
					    const std::string &file64, const std::string &file)
	{
		return through_lib_token(carrier_dir() + "/" + dir, file, file32, file64);
	}

	// As the free function; a test's class scope would hide it otherwise.
	std::string processor_name() const { return ::processor_name(build()); }
	static std::string processor_name(const Build &of) { return ::processor_name(of); }
};
