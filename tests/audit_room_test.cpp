// SPDX-License-Identifier: MIT
// Whether a start leaves room for the tracing library among the audit
// modules, decided against the dynamic linker itself: each row's plain
// start, given one more audit module as zelk-trace gives it (an LD_AUDIT
// entry of its own), either runs or ends with status 127, and zelk-trace
// must trace the first and refuse the second, with its one line.

#include <gtest/gtest.h>

#include "trace_tool_test.h"

namespace {

class AuditRoomTest : public TraceToolTest {
protected:
	void SetUp() override
	{
		TraceToolTest::SetUp();
		tool = place_trace_tool();
		// A module that loads without a word, for both processors: the
		// 64-bit zelk-trace loads the caller's modules too.
		for_each_processor_path("auditor", &Build::audit_bindings, "audit_bindings.so");
		auditor = carrier_dir() + "/auditor";
		loader = at("bin/" + std::string(build().name));
		copy_file(build().loader, loader);
		library = at("bin/" + install_relative_path(build()));
		copy_file(build().report_entry, library);
	}

	// The module, named in exactly len bytes (slashes doubled), or "" where
	// its directory's path is already longer.
	std::string module(size_t len = 0) const
	{
		const std::string tail = "/$LIB/audit_bindings.so";
		size_t base = auditor.size() + tail.size();
		if (len == 0)
			len = base;
		return len < base ? "" : auditor + std::string(len - base, '/') + tail;
	}
	std::string modules(int n) const
	{
		std::string list;
		for (int i = 0; i < n; i++)
			list += (i > 0 ? ":" : "") + module();
		return list;
	}
	std::string no_room(unsigned supported, unsigned nns, unsigned named) const
	{
		return "zelk-trace: " + loader + ": no audit module is left for the trace: the dynamic linker supports " +
		       std::to_string(supported) + " audit modules with glibc.rtld.nns=" + std::to_string(nns) +
		       ", and the caller's LD_AUDIT names " + std::to_string(named);
	}

	std::string tool, auditor, loader, library;
};
ZELK_FOR_BOTH_BUILDS(AuditRoomTest);

TEST_P(AuditRoomTest, RoomIsWhatTheDynamicLinkerLeaves)
{
	std::string name254 = module(254), name255 = module(255);
	RowsNotRun not_run;
	if (name254.empty())
		note_not_run(not_run, "names of 254 and 255 bytes", "the temporary directory's path is too long");
	auto tunable = [](const std::string &value) { return "GLIBC_TUNABLES=glibc.rtld.nns=" + value; };
	struct Case {
		std::string what;
		std::vector<std::string> env;
		std::string refusal;  // "" when traced as the plain start
	};
	std::vector<Case> cases = {
	    {"a name of 254 bytes, the longest the dynamic linker takes, after 11",
	     {"LD_AUDIT=" + modules(11) + ":" + name254}, no_room(12, 4, 12)},
	    {"a name of 255 bytes, which the dynamic linker passes over, after 11",
	     {"LD_AUDIT=" + modules(11) + ":" + name255}, ""},
	    {"16 empty LD_AUDIT entries", std::vector<std::string>(16, "LD_AUDIT="), ""},
	    {"empty LD_AUDIT entries around 12 modules",
	     {"LD_AUDIT=", "LD_AUDIT=" + modules(12), "LD_AUDIT="}, no_room(12, 4, 12)},
	    {"empty names around 11 modules", {"LD_AUDIT=:" + modules(11) + "::"}, ""},
	    {"nns 9 and 6 modules", {tunable("9"), "LD_AUDIT=" + modules(6)}, ""},
	    {"nns 9 and 7 modules", {tunable("9"), "LD_AUDIT=" + modules(7)}, no_room(7, 9, 7)},
	    {"nns 0xf alone", {tunable("0xf")}, ""},
	    {"nns 0xf and 1 module", {tunable("0xf"), "LD_AUDIT=" + modules(1)}, no_room(1, 15, 1)},
	    {"nns 0XF alone", {tunable("0XF")}, ""},
	    {"nns 0XF and 1 module", {tunable("0XF"), "LD_AUDIT=" + modules(1)}, no_room(1, 15, 1)},
	    {"nns 0X8 and 7 modules", {tunable("0X8"), "LD_AUDIT=" + modules(7)}, ""},
	    {"nns 0X8 and 8 modules", {tunable("0X8"), "LD_AUDIT=" + modules(8)}, no_room(8, 8, 8)},
	    {"nns a tab and 15, and 1 module", {tunable("\t15"), "LD_AUDIT=" + modules(1)}, no_room(1, 15, 1)},
	    {"nns a blank and 15, and 1 module", {tunable(" 15"), "LD_AUDIT=" + modules(1)}, no_room(1, 15, 1)},
	    {"nns 1 and 14 modules", {tunable("1"), "LD_AUDIT=" + modules(14)}, ""},
	    {"nns 1 and 15 modules", {tunable("1"), "LD_AUDIT=" + modules(15)}, no_room(15, 1, 15)},
	    {"nns 15 past 64 bits (2^64 + 15), and 1 module",
	     {tunable("18446744073709551631"), "LD_AUDIT=" + modules(1)}, ""},
	    {"nns 15 past 64 bits (2^64 + 15), and 11 modules",
	     {tunable("18446744073709551631"), "LD_AUDIT=" + modules(11)}, ""},
	    {"nns 15 past 64 bits (2^64 + 15), and 12 modules",
	     {tunable("18446744073709551631"), "LD_AUDIT=" + modules(12)}, no_room(12, 4, 12)},
	};
	std::string trace = at("trace.txt");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (name254.empty() && c.what.find("bytes") != std::string::npos)
			continue;
		Launch plain = launch_in_root(loader, {"x"}, c.env);
		plain.env.push_back("A=1");
		Launch given = plain;
		given.env.push_back("LD_AUDIT=" + module());
		Outcome decided = run(given);
		ASSERT_TRUE(decided.status == 0 || decided.status == 127) << decided.status << decided.err;
		bool room = decided.status == 0;
		Launch traced = with_tool(plain, tool, {"-o", trace, loader, "x"});
		unlink(trace.c_str());
		Outcome with = run(traced);
		if (!room) {
			EXPECT_EQ(with.err, c.refusal + "\n") << "the dynamic linker: " << decided.err;
			EXPECT_EQ(with.status, 2);
			EXPECT_EQ(with.out, "");
			EXPECT_NE(access(trace.c_str(), F_OK), 0);
			continue;
		}
		EXPECT_EQ(c.refusal, "") << "the dynamic linker leaves room";
		Outcome without = run(plain);
		EXPECT_EQ(loaded_library(without), library);
		expect_traced_as_plain(without, with, trace, loader);
	}
	skip_if_rows_not_run(not_run);
}

}  // namespace
