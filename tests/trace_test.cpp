// SPDX-License-Identifier: MIT
// zelk-trace: the same start with and without the trace gives the same
// status, output and runtime's view, and the trace tells each step.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "loader_test.h"
#include "trace_text.h"

namespace {

class TraceTest : public LoaderTest {
protected:
	// zelk-trace and both tracing libraries, copied where LD_PRELOAD can
	// name them, in the layout zelk-trace looks for: bin/ and lib/.
	std::string place_trace_tool()
	{
		std::string top = carrier_dir() + "/trace";
		copy_file(ZELK_TRACE_TOOL, top + "/bin/zelk-trace");
		copy_file(build_for(32).trace_library, top + "/lib/zelk-trace/i386/zelk-trace.so");
		copy_file(build_for(64).trace_library, top + "/lib/zelk-trace/x86_64/zelk-trace.so");
		return top + "/bin/zelk-trace";
	}
	// The tracing library of this build that place_trace_tool() placed.
	std::string tool_library()
	{
		return carrier_dir() + "/trace/lib/zelk-trace/" + (build().bits == 32 ? "i386" : "x86_64") +
		       "/zelk-trace.so";
	}
	// A caller's own preload, the call recorder, for both processors: the
	// 64-bit zelk-trace starts with it too.  The dynamic linker expands
	// $LIB to the library directory of each process's processor.
	std::string callers_preload()
	{
		return "LD_PRELOAD=" + through_lib_token(carrier_dir() + "/caller", "record_calls.so",
						build_for(32).record_calls, build_for(64).record_calls);
	}
	// A caller's own preload of the fixture at member, for both
	// processors, as callers_preload() places its recorder.
	std::string callers_wrapper(const char *Build::*member, const std::string &file)
	{
		return "LD_PRELOAD=" + through_lib_token(carrier_dir() + "/wrapper", file,
						build_for(32).*member, build_for(64).*member);
	}
	// A caller's own audit module, which logs where the loader's imports
	// of the dynamic linker's interface lead, for both processors.
	std::string callers_audit()
	{
		return "LD_AUDIT=" + through_lib_token(carrier_dir() + "/auditor", "audit_bindings.so",
						build_for(32).audit_bindings, build_for(64).audit_bindings);
	}
};
ZELK_FOR_BOTH_BUILDS(TraceTest);

std::string processor_name(const Build &build)
{
	return build.bits == 32 ? "i386" : "x86-64";
}

// The number of the trace's time line, checked away from the rest of it.
long long time_of(std::string &line)
{
	std::smatch m;
	std::string copy = line;
	if (!std::regex_match(copy, m, std::regex("(.*), ([0-9]+) us after the start")))
		return -1;
	line = m[1];
	return std::stoll(m[2]);
}

// The runtime's report, less every record equal to record; anything else
// stays byte for byte.
std::string without_record(const std::string &out, const std::string &record, int *removed)
{
	std::string kept;
	*removed = 0;
	for (size_t at = 0; at < out.size();) {
		size_t end = out.find('\0', at);
		bool ended = end != std::string::npos;
		std::string chunk = out.substr(at, ended ? end - at : std::string::npos);
		if (chunk == record)
			++*removed;
		else
			kept += chunk + (ended ? std::string(1, '\0') : "");
		at = ended ? end + 1 : out.size();
	}
	return kept;
}

// The path make_deep_dir(dir, levels) gives.
std::string deep_dir(std::string dir, int levels)
{
	for (int i = 0; i < levels; i++)
		dir += "/" + std::string(200, 'd');
	return dir;
}

// The descriptor the trace holds until the hand-over: the highest below
// 1024, or below a lower limit, that the start leaves free.
int trace_descriptor()
{
	struct rlimit limit;
	getrlimit(RLIMIT_NOFILE, &limit);
	return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1024)) - 1;
}

// Where zelk-trace is told to write the trace.
enum class TraceTo { file, standard_error, standard_output };

// How the LD_AUDIT entry reaches the loader (see zelk-trace(1), BUGS).
enum class Lending {
	// The long entry every such start adds is lent, and given back in the
	// kernel's own string.
	in_place,
	// No entry of the caller's is long enough to be lent in place: one is
	// lent all the same, and the kernel's strings still hold LD_AUDIT.
	elsewhere,
	// The caller has nothing but variables the dynamic linker reads, or
	// its LD_AUDIT entry comes last: one slot is added.
	added,
};

// A start made twice, plainly and through zelk-trace.
struct Start {
	const char *what;
	std::function<std::string()> lay_out;  // returns the loader
	std::vector<std::string> env;
	// Every line after the first, the last without its time.
	std::function<std::vector<std::string>(const std::string &loader)> trace;
	Lending lending = Lending::in_place;
	TraceTo trace_to = TraceTo::file;
	// The runtime takes the trace's descriptor: the trace stops there.
	bool trace_cut = false;
	bool hide_proc = false;
	bool hide_libgcc = false;
	std::string cwd = "";  // the layout's top when empty
};

// The libgcc_s files of the machine, which a start can be made without.
std::vector<std::string> libgcc_files()
{
	std::vector<std::string> files;
	for (const char *dir : {"/lib/i386-linux-gnu", "/usr/lib32", "/lib32", "/lib/x86_64-linux-gnu",
				"/usr/lib/x86_64-linux-gnu", "/lib64"}) {
		std::string path = std::string(dir) + "/libgcc_s.so.1";
		if (access(path.c_str(), F_OK) == 0)
			files.push_back(path);
	}
	return files;
}

// Each start is made twice, plainly and through zelk-trace: the status,
// standard output (which holds all the runtime saw: its arguments, its
// environment from its constructors on, the environment block up to the
// auxiliary vector, its descriptors and its child's), standard error and
// the caller's own preload's record of the loader's calls must be the same
// byte for byte.  The trace itself is pinned whole, every line, its time
// between what the runtime's constructor slept and the traced start's wall
// time.
class TracingChangesNothing : public TraceTest {
protected:
	const std::string handed = "handed the process over to __zelk_main";
	const std::string not_read = "ZELKDLLPATH not read";
	const std::string no_proc = "own path: /proc/self/exe cannot be read: No such file or directory";
	const std::string ctor_line = "zelk fixture: the runtime's constructor writes this";

	std::string sub() const { return processor_dir(build()) + "/ruvex.so"; }
	std::string location_rel() const { return "bin/" + install_relative_path(build()); }
	std::string location() const { return at(location_rel()); }
	std::string reason(const std::string &path) const
	{
		return dlerror_text(build().dlerror_of, "now", path, root);
	}
	static std::string own(const std::string &loader) { return "own path: /proc/self/exe names " + loader; }
	// Each candidate is named as it is opened, then its outcome.
	static std::vector<std::string> opened(const std::string &path)
	{
		return {"opening " + path, "tried " + path + ": opened", path + " has __zelk_main"};
	}
	static std::vector<std::string> failed_for(const std::string &path, const std::string &why)
	{
		return {"opening " + path, "tried " + path + ": " + why};
	}
	std::vector<std::string> failed(const std::string &path) const { return failed_for(path, reason(path)); }
	static std::vector<std::string> steps(std::initializer_list<std::vector<std::string>> parts)
	{
		std::vector<std::string> all;
		for (const std::vector<std::string> &part : parts)
			all.insert(all.end(), part.begin(), part.end());
		return all;
	}

	std::string in_bin() const { return place_loader("bin"); }
	// The busy runtime at the location, and a library without the entry
	// beside it.
	std::string busy_at_location() const
	{
		place(build().busy_runtime, location_rel());
		std::string dir = location().substr(0, location().rfind('/'));
		copy_file(build().no_entry, dir + "/helper.so");
		return in_bin();
	}
	// A start whose location opens the busy runtime: the trace of most rows.
	std::vector<std::string> location_trace(const std::string &loader) const
	{
		return steps({{own(loader)}, opened(location()), {not_read, handed}});
	}
	// A start whose location's library has no entry the loader can use.
	std::vector<std::string> no_entry_trace(const std::string &loader) const
	{
		return {own(loader),
			"opening " + location(),
			"tried " + location() + ": opened",
			location() + " has no __zelk_main",
			not_read,
			"the loader says so and exits with status 1"};
	}
	// A start whose runtime takes the trace's descriptor as it opens.
	std::vector<std::string> cut_trace(const std::string &loader) const
	{
		return {own(loader), "opening " + location()};
	}

	// Every row, then a skip naming those the machine could not run.
	void expect_same_starts(const std::vector<Start> &starts)
	{
		tool = place_trace_tool();
		std::ofstream(at("empty")).close();
		RowsNotRun not_run;
		for (const Start &start : starts) {
			SCOPED_TRACE(start.what);
			expect_same_start(start, not_run);
		}
		skip_if_rows_not_run(not_run);
	}

private:
	std::string tool;  // placed by expect_same_starts

	std::string trace_file() const { return at("trace.txt"); }

	Launch plain_start(const Start &start, const std::string &loader) const
	{
		Launch plain;
		plain.program = loader;
		plain.argv = {loader, "--help", "two words"};
		plain.env = start.env;
		if (start.lending == Lending::in_place)
			plain.env.push_back("ZELK_TEST_LONG=" + std::string(150, 'l'));
		plain.cwd = start.cwd.empty() ? root : start.cwd;
		plain.hide_proc = start.hide_proc;
		if (start.hide_libgcc)
			for (const std::string &lib : libgcc_files())
				plain.bind_mounts.emplace_back(at("empty"), lib);
		return plain;
	}

	Launch traced_start(const Start &start, const Launch &plain) const
	{
		Launch traced = plain;
		traced.program = tool;
		traced.argv = {tool, "-o",
			       start.trace_to == TraceTo::standard_error    ? "/dev/stderr"
			       : start.trace_to == TraceTo::standard_output ? "/dev/stdout"
									    : trace_file(),
			       plain.program, "--help", "two words"};
		return traced;
	}

	void expect_same_start(const Start &start, RowsNotRun &not_run)
	{
		for (const char *dir : {"bin", "lib32", "lib64", "tree", "path", "a", "rt", " tried ", "p\n\t\\zelk-trace",
					"deep"})
			remove_tree(at(dir));
		unlink(trace_file().c_str());
		std::string loader = start.lay_out();
		Launch plain = plain_start(start, loader);
		Launch traced = traced_start(start, plain);

		unlink(call_log().c_str());
		Outcome without = run(plain);
		if (not_run_here(not_run, start.what, without))
			return;
		std::string calls_without = read_file(call_log());
		unlink(call_log().c_str());
		auto began = std::chrono::steady_clock::now();
		Outcome with = run(traced);
		long long wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
					std::chrono::steady_clock::now() - began).count();

		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(read_file(call_log()), calls_without);
		std::string with_out = with.out, traced_text;
		if (start.trace_to == TraceTo::standard_output) {
			// The trace's lines, then the runtime's report, written at
			// its exit: the two share standard output's descriptor.
			const std::string end = " us after the start\n";
			size_t cut = with_out.rfind(end);
			cut = cut == std::string::npos ? 0 : cut + end.size();
			traced_text = with_out.substr(0, cut);
			with_out = with_out.substr(cut);
		}
		expect_same_report(start, without.out, with_out);
		if (start.lending != Lending::added)
			expect_whole_block(without.out);
		expect_trace(start, loader, without, with, traced_text, wall_us);
	}

	// What the runtime saw, traced, against what it saw plainly: the same,
	// but for what the lending leaves (see zelk-trace(1), BUGS).
	void expect_same_report(const Start &start, const std::string &without, const std::string &with_all)
	{
		// The one descriptor the trace holds open, close-on-exec, until
		// the hand-over (zelk-trace(1), BUGS).
		const std::string trace_fd_record = "ctor.fd=" + std::to_string(trace_descriptor()) + " cloexec";
		int removed = 0;
		std::string with = without_record(with_all, trace_fd_record, &removed);
		EXPECT_LE(removed, 1);
		if (start.lending == Lending::elsewhere) {
			// The kernel's strings still hold LD_AUDIT where the lent
			// entry was, and the entry is a copy elsewhere.
			Report plain_report = parse_report(without), traced_report = parse_report(with);
			std::string environ_file = report_value(plain_report, "block.proc_environ");
			size_t lent = environ_file.find("A=1|");
			EXPECT_NE(lent, std::string::npos);
			environ_file.replace(lent, 3, "LD_AUDIT=" + tool_library());
			EXPECT_EQ(report_value(traced_report, "block.proc_environ"), environ_file);
			EXPECT_EQ(report_value(plain_report, "block.contiguous"), "yes");
			EXPECT_EQ(report_value(traced_report, "block.contiguous"), "no");
			with = without_record(without_record(with, "block.proc_environ=" + environ_file, &removed),
					      "block.contiguous=no", &removed);
			int ignored = 0;
			std::string expected = without_record(without, "block.contiguous=yes", &ignored);
			expected = without_record(expected,
						  "block.proc_environ=" + report_value(plain_report, "block.proc_environ"),
						  &ignored);
			EXPECT_EQ(with, expected);
		} else if (start.lending == Lending::added) {
			EXPECT_EQ(report_value(parse_report(with), "block.page_size"), "0");
			with = without_record(without_record(with, "block.page_size=0", &removed), "block.auxv_types=",
					      &removed);
			// The kernel's strings hold the added entry too.
			std::string environ_file = report_value(parse_report(without), "block.proc_environ");
			with = without_record(with, "block.proc_environ=" + environ_file + "LD_AUDIT=" + tool_library() + "|",
					      &removed);
			EXPECT_EQ(removed, 1);
			int ignored = 0;
			std::string expected = without_record(without, "block.page_size=4096", &ignored);
			expected = without_record(expected, "block.proc_environ=" + environ_file, &ignored);
			for (const auto &r : parse_report(without))
				if (r.first == "block.auxv_types")
					expected = without_record(expected, "block.auxv_types=" + r.second, &ignored);
			EXPECT_EQ(with, expected);
		} else {
			EXPECT_EQ(with, without);
		}
	}

	// The plain start's environment block, as the kernel laid it out: what
	// the report compares is all there is of it.
	static void expect_whole_block(const std::string &without)
	{
		Report report = parse_report(without);
		// Once per process that reached the entry.
		for (const std::string &size : report_values(report, "block.page_size"))
			EXPECT_EQ(size, std::to_string(getpagesize()));
		for (const std::string &after : report_values(report, "block.env_after_argv"))
			EXPECT_EQ(after, "yes");
	}

	// The trace, every line, where it was told to go; standard error as
	// without the trace where the trace is not written there.
	void expect_trace(const Start &start, const std::string &loader, const Outcome &without, const Outcome &with,
			  const std::string &traced_text, long long wall_us) const
	{
		std::vector<std::string> expected = {"loader " + loader + " (" + processor_name(build()) + ")"};
		for (const std::string &step : start.trace(loader))
			expected.push_back(step);
		for (std::string &line : expected)
			line = "zelk-trace: " + trace_quoted(line);
		std::vector<std::string> lines;
		if (start.trace_to == TraceTo::standard_error) {
			// The two interleave as written: the constructor runs within
			// the open, after the candidate is named and before the trace
			// learns its outcome.
			expected.insert(expected.begin() + 3, ctor_line);
			lines = lines_of(with.err);
			EXPECT_EQ(without.err, ctor_line + "\n");
		} else if (start.trace_to == TraceTo::standard_output) {
			lines = lines_of(traced_text);
			EXPECT_EQ(with.err, without.err);
		} else {
			lines = read_lines(trace_file());
			EXPECT_EQ(with.err, without.err);
		}
		ASSERT_FALSE(lines.empty());
		if (start.trace_cut) {
			// The trace stops where its descriptor is no longer its own.
			EXPECT_EQ(lines, expected);
			if (!report_values(parse_report(without.out), "busy.taken_fd").empty()) {
				EXPECT_EQ(report_value(parse_report(without.out), "busy.taken_fd"), "written");
			}
			return;
		}
		long long us = time_of(lines.back());
		EXPECT_EQ(lines, expected);
		long long slept_us = 0;
		for (const std::string &e : start.env)
			if (e.rfind("ZELK_TEST_SLEEP_MS=", 0) == 0)
				slept_us = std::stoll(e.substr(19)) * 1000;
		EXPECT_GE(us, slept_us);
		EXPECT_LE(us, wall_us);
	}
};
ZELK_FOR_BOTH_BUILDS(TracingChangesNothing);

// The search's every outcome: each candidate, each failure and its
// reason, and each way the loader learns its own path.
TEST_P(TracingChangesNothing, AlongTheSearch)
{
	auto busy = [this] { return busy_at_location(); };
	auto in_bin = [this] { return place_loader("bin"); };
	auto location_trace = [this](const std::string &loader) { return this->location_trace(loader); };
	auto no_entry_trace = [this](const std::string &loader) { return this->no_entry_trace(loader); };
	const std::string control = at("p\n\t\\zelk-trace") + ": tried /fake";
	expect_same_starts({
	    {.what = "build tree fails, variable used",
	     .lay_out = [&] { place(build().busy_runtime, "path/ruvex.so"); return place_loader("tree/loader"); },
	     .env = {"ZELKDLLPATH=:" + at("path") + "::", "LD_PRELOAD=", "A=1"},
	     .trace = [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(at("tree/dlls/ruvex/ruvex.so")),
				   {"ZELKDLLPATH read: :" + at("path") + "::"}, failed(at("path/" + sub())),
				   opened(at("path/ruvex.so")), {handed}});
	     }},
	    {.what = "wrong processor",
	     .lay_out = [&] {
		     place(other_processor(build()).report_entry, location_rel());
		     place(build().busy_runtime, "path/" + sub());
		     return in_bin();
	     },
	     .env = {"ZELKDLLPATH=" + at("path"), "A=1"},
	     .trace = [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location()), {"ZELKDLLPATH read: " + at("path")},
				   opened(at("path/" + sub())), {handed}});
	     }},
	    {.what = "unresolvable symbol",
	     .lay_out = [&] { place(build().unresolved_symbol, "a/" + sub()); return in_bin(); },
	     .env = {"ZELKDLLPATH=" + at("a") + ":" + at("b"), "A=1"},
	     .trace = [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location()), {"ZELKDLLPATH read: " + at("a") + ":" + at("b")},
				   failed(at("a/" + sub())), failed(at("a/ruvex.so")), failed(at("b/" + sub())),
				   failed(at("b/ruvex.so")),
				   {"nothing opened: the loader reports the last reason and exits with status 1"}});
	     }},
	    {.what = "no entry",
	     .lay_out = [&] { place(build().no_entry, location_rel()); return in_bin(); },
	     .env = {"A=1"},
	     .trace = no_entry_trace},
	    {.what = "entry returns",
	     .lay_out = [&] { place(build().returning_entry, location_rel()); return in_bin(); },
	     .env = {"LD_PRELOAD=", "A=1"},
	     .trace = location_trace},
	    {.what = "no /proc",
	     .lay_out = [&] { place(build().busy_runtime, "path/ruvex.so"); return in_bin(); },
	     .env = {"ZELKDLLPATH=" + at("path"), "A=1"},
	     .trace = [&](const std::string &) {
		     return steps({{no_proc, "ZELKDLLPATH read: " + at("path")}, failed(at("path/" + sub())),
				   opened(at("path/ruvex.so")), {handed}});
	     },
	     .hide_proc = true},
	    {.what = "no candidate formed",
	     .lay_out = in_bin,
	     .env = {"ZELKDLLPATH=:::", "A=1"},
	     .trace = [&](const std::string &) {
		     return std::vector<std::string>{no_proc, "ZELKDLLPATH read: :::",
						     "nothing tried: the loader says so and exits with status 1"};
	     },
	     .hide_proc = true},
	    {.what = "no libgcc_s on the machine", .lay_out = busy, .env = {"A=1"}, .trace = location_trace,
	     .hide_libgcc = true},
	    {.what = "$ORIGIN in ZELKDLLPATH, the loader's own directory",
	     .lay_out = [&] { place(build().busy_runtime, "rt/" + sub()); return in_bin(); },
	     .env = {"ZELKDLLPATH=$ORIGIN/../rt", "A=1"},
	     .trace = [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location()), {"ZELKDLLPATH read: $ORIGIN/../rt"},
				   opened("$ORIGIN/../rt/" + sub()), {handed}});
	     }},
	    {.what = "a newline and other control bytes in ZELKDLLPATH",
	     .lay_out = [&] { place(build().busy_runtime, " tried /fake/ruvex.so"); return in_bin(); },
	     .env = {"ZELKDLLPATH=" + control, "A=1"},
	     .trace = [&](const std::string &loader) {
		     std::string first = at("p\n\t\\zelk-trace");
		     return steps({{own(loader)}, failed(location()), {"ZELKDLLPATH read: " + control},
				   failed(first + "/" + sub()), failed(first + "/ruvex.so"),
				   failed(" tried /fake/" + sub()), opened(" tried /fake/ruvex.so"), {handed}});
	     }},
	    {.what = "a missing location candidate, then one along ZELKDLLPATH: the runtime's errno",
	     .lay_out = [&] { place(build().busy_runtime, "path/" + sub()); return in_bin(); },
	     .env = {"ZELKDLLPATH=" + at("path"), "A=1"},
	     .trace = [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location()), {"ZELKDLLPATH read: " + at("path")},
				   opened(at("path/" + sub())), {handed}});
	     }},
	    {.what = "a missing location candidate, ZELKDLLPATH not set: errno at the loader's last call",
	     .lay_out = in_bin,
	     .env = {callers_preload(), "ZELK_TEST_CALL_LOG=" + call_log(), "ZELK_TEST_CALL_ERRNO=1", "A=1"},
	     .trace = [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location()), {"ZELKDLLPATH read: not set",
				   "nothing opened: the loader reports the last reason and exits with status 1"}});
	     }},
	    {.what = "an entry whose resolver answers the first lookup only",
	     .lay_out = [&] { place(build().ifunc_entry, location_rel()); return in_bin(); },
	     .env = {"A=1"},
	     .trace = location_trace},
	    {.what = "an entry whose resolver never answers",
	     .lay_out = [&] { place(build().ifunc_no_answer, location_rel()); return in_bin(); },
	     .env = {"A=1"},
	     .trace = no_entry_trace},
	    {.what = "a loader whose name ends as a removed file's link does, resolved by realpath",
	     .lay_out = [&] {
		     place(build().busy_runtime, location_rel());
		     std::string loader = at("bin/" + std::string(build().name) + " (deleted)");
		     copy_file(build().loader, loader);
		     return loader;
	     },
	     .env = {"A=1"},
	     .trace = [&](const std::string &loader) {
		     return steps({{own(loader), "own path: realpath resolves /proc/self/exe to " + loader},
				   opened(location()), {not_read, handed}});
	     }},
	    {.what = "a loader deeper than PATH_MAX, whose link cannot be read",
	     .lay_out = [&] {
		     make_dirs(at("deep"));
		     std::string deep = make_deep_dir(at("deep"), 25);
		     copy_into_deep_dir(build().loader, deep, build().name);
		     copy_into_deep_dir(build().busy_runtime, deep, "ruvex.so");
		     return "./" + std::string(build().name);
	     },
	     .env = {"ZELKDLLPATH=.", "A=1"},
	     .trace = [&](const std::string &) {
		     return steps({{"own path: /proc/self/exe cannot be read: File name too long",
				    "ZELKDLLPATH read: ."},
				   failed_for("./" + sub(), dlerror_text(build().dlerror_of, "now", "./" + sub(),
									 deep_dir(at("deep"), 25))),
				   opened("./ruvex.so"), {handed}});
	     },
	     .cwd = deep_dir(at("deep"), 25)},
	});
}

// What the caller's environment holds reaches the loader and the runtime
// as it would without the trace: the caller's own preload and audit
// module, names an earlier zelk-trace used, and environments with no entry
// to lend in place.
TEST_P(TracingChangesNothing, InTheCallersEnvironment)
{
	auto busy = [this] { return busy_at_location(); };
	auto location_trace = [this](const std::string &loader) { return this->location_trace(loader); };
	const std::string calls = "ZELK_TEST_CALL_LOG=" + call_log();
	expect_same_starts({
	    {.what = "location opens, the caller preloading a library of its own",
	     .lay_out = busy,
	     .env = {"ZELKDLLPATH=" + at("path"), callers_preload(), calls, "B=2"},
	     .trace = location_trace},
	    // The caller's module must come first, to see the loader's imports
	    // bound as without the trace: an entry before its LD_AUDIT entry,
	    // which would fit, is not the one lent.
	    {.what = "the caller's own audit module, after an entry that could be lent",
	     .lay_out = busy,
	     .env = {"EARLY=" + std::string(158, 'e'), callers_audit(), calls, "A=1"},
	     .trace = location_trace},
	    {.what = "the caller's own audit module in the last entry, so one is added after it",
	     .lay_out = busy,
	     .env = {"A=1", calls, callers_audit()},
	     .trace = location_trace,
	     .lending = Lending::added},
	    {.what = "the caller has variables of the names an earlier zelk-trace used",
	     .lay_out = busy,
	     .env = {"ZELK_TRACE_FD=1", "ZELK_TRACE_START=5", "ZELK_TRACE_LD_PRELOAD=/nonexistent.so",
		     "ZELK_TRACE_FD_SAVED=3", "ZELK_TRACE_FX=x"},
	     .trace = location_trace},
	    {.what = "the caller's ZELK_TRACE_FD names a descriptor",
	     .lay_out = busy,
	     .env = {"ZELK_TRACE_FD=7", "ZELK_TRACE_START=1", "A=1"},
	     .trace = location_trace},
	    {.what = "two LD_PRELOAD entries, of which the dynamic linker takes the last",
	     .lay_out = busy,
	     .env = {"LD_PRELOAD=/nonexistent/first.so", callers_preload(), calls, "A=1"},
	     .trace = location_trace},
	    // The trace reads the error text through the C library's own
	    // dlerror: the wrapper is called as often as without the trace,
	    // and its first call's lookup clears the text for the loader alike.
	    {.what = "the caller preloading a dlerror wrapper",
	     .lay_out = [&] { return place_loader("bin"); },
	     .env = {"ZELKDLLPATH=" + at("nx"), callers_wrapper(&Build::wrap_dlerror, "wrap_dlerror.so"), "A=1"},
	     .trace = [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location()), {"ZELKDLLPATH read: " + at("nx")},
				   failed(at("nx/" + sub())),
				   {"opening " + at("nx/ruvex.so"), "tried " + at("nx/ruvex.so") + ": dlerror gives no reason",
				    "nothing opened, and no reason given: the loader says so and exits with status 1"}});
	     }},
	    // A dlsym wrapper makes the loader's lookup its own, which the
	    // trace does not see: the trace ends there, saying so, and lets go
	    // of its descriptor before the entry runs.
	    {.what = "the caller preloading a dlsym wrapper",
	     .lay_out = busy,
	     .env = {callers_wrapper(&Build::wrap_dlsym, "wrap_dlsym.so"), "A=1"},
	     .trace = [&](const std::string &loader) {
		     return steps({{own(loader), "opening " + location(), "tried " + location() + ": opened",
				    location() + ": its __zelk_main is looked up through a dlsym of the caller's, "
						 "which the trace does not see",
				    not_read, "the loader goes on untraced"}});
	     }},
	    {.what = "nothing but variables the dynamic linker reads",
	     .lay_out = busy,
	     .env = {"LD_WARN="},
	     .trace = location_trace,
	     .lending = Lending::added},
	    {.what = "no entry long enough to be lent in place",
	     .lay_out = busy,
	     .env = {"A=1", "BB=22"},
	     .trace = location_trace,
	     .lending = Lending::elsewhere},
	});
}

// The trace written to standard error or standard output, which the
// runtime writes to as well.
TEST_P(TracingChangesNothing, WhereverTheTraceGoes)
{
	auto busy = [this] { return busy_at_location(); };
	auto location_trace = [this](const std::string &loader) { return this->location_trace(loader); };
	expect_same_starts({
	    {.what = "the trace on standard error, which the runtime's constructor writes to",
	     .lay_out = busy,
	     .env = {"A=1"},
	     .trace = location_trace,
	     .trace_to = TraceTo::standard_error},
	    {.what = "the trace on standard output, which the runtime writes to",
	     .lay_out = busy,
	     .env = {"A=1"},
	     .trace = location_trace,
	     .trace_to = TraceTo::standard_output},
	});
}

// A runtime's constructor that takes the trace's descriptor ends the trace
// there, and nothing else.
TEST_P(TracingChangesNothing, WhenTheRuntimeTakesTheTracesDescriptor)
{
	auto busy = [this] { return busy_at_location(); };
	auto cut_trace = [this](const std::string &loader) { return this->cut_trace(loader); };
	expect_same_starts({
	    {.what = "a runtime's constructor that puts a descriptor of its own at the trace's number",
	     .lay_out = busy,
	     .env = {"ZELK_TEST_TAKE_FD=" + std::to_string(trace_descriptor()), "A=1"},
	     .trace = cut_trace,
	     .trace_cut = true},
	    {.what = "a runtime's constructor that closes every descriptor above 2",
	     .lay_out = busy,
	     .env = {"ZELK_TEST_CLOSE_ALL=1", "A=1"},
	     .trace = cut_trace,
	     .trace_cut = true},
	});
}

// A runtime's constructor that takes its time, or forks: the trace's time
// still lies between the two, and the child changes nothing.
TEST_P(TracingChangesNothing, WhatTheRuntimesConstructorDoes)
{
	auto busy = [this] { return busy_at_location(); };
	auto location_trace = [this](const std::string &loader) { return this->location_trace(loader); };
	expect_same_starts({
	    {.what = "a runtime's constructor that sleeps",
	     .lay_out = busy,
	     .env = {"ZELK_TEST_SLEEP_MS=60", "A=1"},
	     .trace = location_trace},
	    {.what = "a runtime's constructor that forks, its child going on with the start first",
	     .lay_out = busy,
	     .env = {"ZELK_TEST_FORK=1", "A=1"},
	     .trace = location_trace},
	});
}

// The runtime's report with the tokens of its child_fds records that equal
// fd dropped, and its other records as they are.
std::string without_child_fd(const std::string &out, const std::string &fd)
{
	std::string kept;
	for (size_t at = 0; at < out.size();) {
		size_t end = out.find('\0', at);
		std::string record = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
		size_t is = record.find('=');
		std::string key = record.substr(0, is);
		if (is != std::string::npos && (key == "ctor.child_fds" || key == "busy.child_fds")) {
			std::string tokens = record.substr(is + 1);
			record.resize(is + 1);
			std::istringstream in(tokens);
			for (std::string token; in >> token;)
				if (token != fd)
					record += token + " ";
		}
		kept += record + (end != std::string::npos ? std::string(1, '\0') : "");
		at = end == std::string::npos ? out.size() : end + 1;
	}
	return kept;
}

// Should the dynamic linker pass over the tracing library after all of
// zelk-trace's checks (here one that needs a C library that is nowhere),
// the start goes on untraced, and differs from the plain one by exactly
// what zelk-trace(1) says: the dynamic linker's warning, an empty trace,
// the LD_AUDIT entry in the lent entry's place, and the hand-over's socket
// open, not close-on-exec, at the trace's number.
TEST_P(TraceTest, TracingLibraryTheDynamicLinkerPassesOverLeavesTheStartUntraced)
{
	place(build().busy_runtime, "bin/" + install_relative_path(build()));
	std::string loader = place_loader("bin");
	std::string tool = place_trace_tool();
	std::string library = tool_library();
	std::string bytes = read_file(library);
	const std::string needed = std::string("\0libc.so.6\0", 11);
	size_t found = bytes.find(needed);
	ASSERT_NE(found, std::string::npos);
	for (; found != std::string::npos; found = bytes.find(needed, found + 1))
		bytes.replace(found, needed.size(), std::string("\0libQ.so.6\0", 11));
	std::ofstream(library, std::ios::binary | std::ios::trunc) << bytes;
	std::string trace = at("trace.txt");
	const std::string lent = "ZELK_TEST_LONG=" + std::string(150, 'l'), short_entry = "SHORT=1";
	Launch plain = launch_in_root(loader, {"x"}, {short_entry, lent});
	Launch traced = plain;
	traced.program = tool;
	traced.argv = {tool, "-o", trace, loader, "x"};
	Outcome without = run(plain);
	Outcome with = run(traced);

	// The entry lent, in place where the LD_AUDIT entry fits in it.
	std::string audit = "LD_AUDIT=" + library;
	std::string taken = short_entry;
	if (lent.size() >= audit.size() && lent.size() <= 263) {
		audit.insert(9, lent.size() - audit.size(), '/');
		taken = lent;
	}
	EXPECT_EQ(with.status, without.status);
	// The warning, for the loader and again for each child the runtime
	// starts (an x86-64 ls, from its constructor and from its entry), which
	// inherits LD_AUDIT.
	auto warning = [&](const std::string &why) {
		return "ERROR: ld.so: object '" + audit.substr(9) + "' cannot be loaded as audit interface: " + why +
		       "; ignored.\n";
	};
	const std::string in_loader = warning("cannot open shared object file");
	const std::string in_child = build().bits == 32 ? warning("wrong ELF class: ELFCLASS32") : in_loader;
	EXPECT_EQ(with.err, in_loader + in_child + without.err + in_child);
	EXPECT_EQ(read_file(trace), "");
	std::string expected = without.out;
	for (size_t i = expected.find(taken); i != std::string::npos; i = expected.find(taken, i + audit.size()))
		expected.replace(i, taken.size(), audit);
	const std::string fd = std::to_string(trace_descriptor());
	int in_constructor = 0, in_runtime = 0;
	std::string got = without_record(with.out, "ctor.fd=" + fd, &in_constructor);
	got = without_record(got, "busy.fd=" + fd, &in_runtime);
	EXPECT_EQ(in_constructor, 1);
	EXPECT_EQ(in_runtime, 1);
	EXPECT_EQ(without_child_fd(got, fd), without_child_fd(expected, fd));
	// The children the runtime starts have it too.
	EXPECT_NE(without_child_fd(got, fd), got);
	EXPECT_EQ(without_child_fd(expected, fd), expected);
}

// A trace reader that goes away mid-trace ends the trace, not the start:
// the loader gets no SIGPIPE of the trace's, and the runtime runs as it
// would without it.  The reader takes the first line, then quits while the
// runtime's constructor sleeps.
TEST_P(TraceTest, ReaderThatGoesAwayEndsOnlyTheTrace)
{
	place(build().busy_runtime, "bin/" + install_relative_path(build()));
	std::string loader = place_loader("bin");
	std::string tool = place_trace_tool();
	std::string fifo = at("trace.fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const std::vector<std::string> env = {"ZELK_TEST_SLEEP_MS=300", "A=1",
					      "ZELK_TEST_LONG=" + std::string(150, 'l')};
	// Both through the shell, which adds PWD to the environment.
	Launch plain;
	plain.program = "/bin/sh";
	plain.argv = {"sh", "-c", "exec \"$0\" x", loader};
	plain.env = env;
	plain.cwd = root;
	Outcome without = run(plain);
	Launch traced = plain;
	traced.argv = {"sh", "-c", "head -c 1 \"$0\" >/dev/null & exec \"$1\" -o \"$0\" \"$2\" x",
		       fifo, tool, loader};
	Outcome with = run(traced);
	EXPECT_EQ(with.status, without.status);
	// The trace's descriptor, open until the hand-over (zelk-trace(1), BUGS).
	int removed = 0;
	EXPECT_EQ(without_record(with.out, "ctor.fd=" + std::to_string(trace_descriptor()) + " cloexec", &removed),
		  without.out);
	EXPECT_EQ(with.err, without.err);
}

// The steps of a search, as the trace tells them, for the start that
// prompted the tool: the right library along the variable does not open for
// a symbol it lacks, and the loader's own line names only the last
// candidate.  Without -o the trace shares standard error with the loader.
TEST_P(TraceTest, TraceNamesEveryCandidateAndWhyItFailed)
{
	std::string loader = place_loader("bin");
	std::string sub = processor_dir(build()) + "/ruvex.so";
	place(build().unresolved_symbol, "opt/a/" + sub);
	std::string tool = place_trace_tool();
	std::string location = at("bin/" + install_relative_path(build()));

	Launch launch = launch_in_root(tool, {loader}, {"ZELKDLLPATH=" + at("opt/a") + ":" + at("opt/b")});
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.status, 1);

	auto reason = [&](const std::string &path) {
		return dlerror_text(build().dlerror_of, "now", path, root);
	};
	std::string a_sub = at("opt/a/" + sub);
	std::vector<std::string> expected = {
	    "zelk-trace: loader " + loader + " (" + processor_name(build()) + ")",
	    "zelk-trace: own path: /proc/self/exe names " + loader,
	    "zelk-trace: opening " + location,
	    "zelk-trace: tried " + location + ": " + reason(location),
	    "zelk-trace: ZELKDLLPATH read: " + at("opt/a") + ":" + at("opt/b"),
	    "zelk-trace: opening " + a_sub,
	    "zelk-trace: tried " + a_sub + ": " + reason(a_sub),
	    "zelk-trace: opening " + at("opt/a/ruvex.so"),
	    "zelk-trace: tried " + at("opt/a/ruvex.so") + ": " + reason(at("opt/a/ruvex.so")),
	    "zelk-trace: opening " + at("opt/b/" + sub),
	    "zelk-trace: tried " + at("opt/b/" + sub) + ": " + reason(at("opt/b/" + sub)),
	    "zelk-trace: opening " + at("opt/b/ruvex.so"),
	    "zelk-trace: tried " + at("opt/b/ruvex.so") + ": " + reason(at("opt/b/ruvex.so")),
	};
	std::vector<std::string> lines;
	std::istringstream err(outcome.err);
	for (std::string line; std::getline(err, line);)
		lines.push_back(line);
	ASSERT_EQ(lines.size(), expected.size() + 2) << outcome.err;
	for (size_t i = 0; i < expected.size(); i++)
		EXPECT_EQ(lines[i], expected[i]);
	EXPECT_NE(lines[6].find("undefined symbol: zelk_fixture_function_nobody_defines"), std::string::npos);
	EXPECT_EQ(lines[lines.size() - 2].rfind("zelk-trace: nothing opened: ", 0), 0u);
	EXPECT_EQ(lines.back() + "\n", load_failure(at("opt/b/ruvex.so")));
}

// What zelk-trace cannot do: one line, status 2, and the loader is not
// started (its location's library, which marks itself when opened, stays
// unopened).
TEST_P(TraceTest, WhatItCannotTraceItSaysInOneLine)
{
	std::string loader = place_loader("bin");
	std::string mark_library = at("bin/" + install_relative_path(build()));
	copy_file(build().mark_opened, mark_library);
	std::string tool = place_trace_tool();
	std::string bare_tool = at("bare/bin/zelk-trace");
	copy_file(ZELK_TRACE_TOOL, bare_tool);
	std::ofstream(at("text")) << "#!/bin/sh\necho not a loader\n";
	chmod(at("text").c_str(), 0755);
	// An ELF header for a 64-bit Arm executable.
	std::string arm("\177ELF\2\1\1\0\0\0\0\0\0\0\0\0\3\0\267\0", 20);
	std::ofstream(at("arm"), std::ios::binary) << arm << std::string(64, '\0');
	chmod(at("arm").c_str(), 0755);

	struct Case {
		const char *what;
		std::string tool;
		std::vector<std::string> args;
		std::string line;
	};
	std::vector<Case> cases = {
	    {"no loader", tool, {}, "zelk-trace: usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]"},
	    {"unknown option", tool, {"-x", loader}, "zelk-trace: usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]"},
	    {"missing file", tool, {at("none")}, "zelk-trace: " + at("none") + ": No such file or directory"},
	    {"not on PATH", tool, {"zelk-no-such-loader"}, "zelk-trace: zelk-no-such-loader: not found on PATH"},
	    {"a script", tool, {at("text")}, "zelk-trace: " + at("text") + ": not an i386 or x86-64 executable"},
	    {"another processor", tool, {at("arm")}, "zelk-trace: " + at("arm") + ": not an i386 or x86-64 executable"},
	    {"no tracing library", bare_tool, {loader},
	     "zelk-trace: " + loader + ": no tracing library for " + processor_name(build()) + ": " +
		 at("bare/bin/../lib/zelk-trace/" + std::string(build().bits == 32 ? "i386" : "x86_64") +
		    "/zelk-trace.so") + ": No such file or directory"},
	    {"unwritable trace file", tool, {"-o", at("no/such/dir/trace"), loader},
	     "zelk-trace: " + at("no/such/dir/trace") + ": No such file or directory"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Launch launch;
		launch.program = c.tool;
		launch.argv = {c.tool};
		launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
		launch.env = {"PATH=" + at("bin")};
		launch.cwd = root;
		Outcome outcome = run(launch);
		EXPECT_EQ(outcome.status, 2);
		EXPECT_EQ(outcome.err, c.line + "\n");
		EXPECT_EQ(outcome.out, "");
		EXPECT_NE(access((mark_library + ".opened").c_str(), F_OK), 0);
	}
}

// The trace's quoting, pinned as zelk-trace(1) documents it, byte for
// byte: a backslash, a newline, a tab and a carriage return by their C
// escapes, other control bytes and DEL in octal.  ZELKDLLPATH names a
// directory of such bytes, relative, so that every line after the
// location's is the layout's own.
TEST_P(TraceTest, TraceLinesQuoteControlBytesAsDocumented)
{
	std::string loader = place_loader("bin");
	const std::string dir = "q\\u\nt\te\rd\033x\177y";
	place(build().report_entry, dir + "/ruvex.so");
	std::string tool = place_trace_tool();
	Outcome outcome = run(launch_in_root(tool, {"-o", at("trace.txt"), loader}, {"ZELKDLLPATH=" + dir}));
	EXPECT_EQ(outcome.status, 0) << outcome.err;
	const std::string quoted = "q\\\\u\\nt\\te\\rd\\033x\\177y";
	const std::string sub = quoted + "/" + processor_dir(build()) + "/ruvex.so", top = quoted + "/ruvex.so";
	std::string location = at("bin/" + install_relative_path(build()));
	std::vector<std::string> expected = {
	    // Quoted as well, should the layout's own path need it.
	    "zelk-trace: " + trace_quoted("loader " + loader + " (" + processor_name(build()) + ")"),
	    "zelk-trace: " + trace_quoted("own path: /proc/self/exe names " + loader),
	    "zelk-trace: " + trace_quoted("opening " + location),
	    "zelk-trace: " + trace_quoted("tried " + location + ": " +
					  dlerror_text(build().dlerror_of, "now", location, root)),
	    // Pinned literally.
	    "zelk-trace: ZELKDLLPATH read: " + quoted,
	    "zelk-trace: opening " + sub,
	    "zelk-trace: tried " + sub + ": " + sub + ": cannot open shared object file: No such file or directory",
	    "zelk-trace: opening " + top,
	    "zelk-trace: tried " + top + ": opened",
	    "zelk-trace: " + top + " has __zelk_main",
	    "zelk-trace: handed the process over to __zelk_main",
	};
	std::vector<std::string> lines = read_lines(at("trace.txt"));
	ASSERT_FALSE(lines.empty());
	EXPECT_GE(time_of(lines.back()), 0);
	EXPECT_EQ(lines, expected);
}

// A refusal quotes its subject the same way.
TEST_P(TraceTest, RefusalQuotesItsSubjectAsDocumented)
{
	std::string tool = place_trace_tool();
	const std::string name = "a\\b\nc\td\re\033f\177g";
	std::ofstream(at(name)) << "#!/bin/sh\necho not a loader\n";
	chmod(at(name).c_str(), 0755);
	Outcome outcome = run(launch_in_root(tool, {"./" + name}));
	EXPECT_EQ(outcome.status, 2);
	EXPECT_EQ(outcome.err, "zelk-trace: ./a\\\\b\\nc\\td\\re\\033f\\177g: not an i386 or x86-64 executable\n");
	EXPECT_EQ(outcome.out, "");
}

// A loader named on PATH is found as a shell finds it, and starts with
// argv[0] as given.
TEST_P(TraceTest, LoaderIsFoundOnPath)
{
	std::string loader = place_loader("bin");
	place(build().report_entry, "bin/" + install_relative_path(build()));
	std::string tool = place_trace_tool();
	Launch launch = launch_in_root(tool, {"-o", at("trace.txt"), build().name, "x"}, {"PATH=" + at("empty") + ":" + at("bin")});
	Outcome outcome = run(launch);
	EXPECT_EQ(loaded_library(outcome), at("bin/" + install_relative_path(build())));
	EXPECT_EQ(report_values(parse_report(outcome.out), "arg"),
		  (std::vector<std::string>{build().name, "x"}));
	EXPECT_EQ(report_values(parse_report(outcome.out), "env"),
		  (std::vector<std::string>{"PATH=" + at("empty") + ":" + at("bin")}));
	EXPECT_EQ(read_lines(at("trace.txt")).front(),
		  "zelk-trace: loader " + loader + " (" + processor_name(build()) + ")");
}

}  // namespace
