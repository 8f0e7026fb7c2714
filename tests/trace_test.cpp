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
	// $LIB to the library directory of each process's processor (Debian's
	// multiarch names, or lib64 and lib elsewhere).
	std::string callers_preload()
	{
		std::string dir = carrier_dir() + "/caller/";
		for (const char *lib : {"lib/x86_64-linux-gnu", "lib64"})
			copy_file(build_for(64).record_calls, dir + lib + "/record_calls.so");
		for (const char *lib : {"lib/i386-linux-gnu", "lib"})
			copy_file(build_for(32).record_calls, dir + lib + "/record_calls.so");
		return "LD_PRELOAD=" + dir + "$LIB/record_calls.so";
	}
	// A caller's own audit module, which logs where the loader's imports
	// of the dynamic linker's interface lead, for both processors.
	std::string callers_audit()
	{
		std::string dir = carrier_dir() + "/auditor/";
		for (const char *lib : {"lib/x86_64-linux-gnu", "lib64"})
			copy_file(build_for(64).audit_bindings, dir + lib + "/audit_bindings.so");
		for (const char *lib : {"lib/i386-linux-gnu", "lib"})
			copy_file(build_for(32).audit_bindings, dir + lib + "/audit_bindings.so");
		return "LD_AUDIT=" + dir + "$LIB/audit_bindings.so";
	}
};
ZELK_FOR_BOTH_BUILDS(TraceTest);

std::string processor_name(const Build &build)
{
	return build.bits == 32 ? "i386" : "x86-64";
}

// The trace's quoting, as a reader undoes it: C escapes for the bytes that
// could break a line or be taken for quoting.
std::string trace_quoted(const std::string &text)
{
	std::string out;
	for (char ch : text) {
		unsigned char c = static_cast<unsigned char>(ch);
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else if (c == '\t')
			out += "\\t";
		else if (c == '\r')
			out += "\\r";
		else if (c < 0x20 || c == 0x7f) {
			char octal[8];
			snprintf(octal, sizeof octal, "\\%03o", c);
			out += octal;
		} else
			out += static_cast<char>(c);
	}
	return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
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

// Each layout is started twice, plainly and through zelk-trace: the status,
// standard output (which holds all the runtime saw: its arguments, its
// environment from its constructors on, the environment block up to the
// auxiliary vector, its descriptors and its child's), standard error and
// the caller's own preload's record of the loader's calls must be the same
// byte for byte.  The trace itself is pinned whole, every line, its time
// between what the runtime's constructor slept and the traced start's wall
// time.
TEST_P(TraceTest, TracingChangesNothingTheLoaderDoes)
{
	const std::string sub = processor_dir(build()) + "/ruvex.so";
	const std::string location_rel = "bin/" + install_relative_path(build());
	const std::string location = at(location_rel);
	const std::string helper = location.substr(0, location.rfind('/')) + "/helper.so";
	auto reason = [&](const std::string &path) {
		return dlerror_text(build().dlerror_of, "now", path, root);
	};
	const std::string handed = "handed the process over to __zelk_main";
	const std::string not_read = "ZELKDLLPATH not read";
	// Each candidate is named as it is opened, then its outcome.
	auto opened = [](const std::string &path) {
		return std::vector<std::string>{"opening " + path, "tried " + path + ": opened",
						path + " has __zelk_main"};
	};
	auto failed_for = [](const std::string &path, const std::string &why) {
		return std::vector<std::string>{"opening " + path, "tried " + path + ": " + why};
	};
	auto failed = [&](const std::string &path) { return failed_for(path, reason(path)); };
	auto own = [](const std::string &loader) { return "own path: /proc/self/exe names " + loader; };
	const std::string no_proc = "own path: /proc/self/exe cannot be read: No such file or directory";
	auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	auto steps = [](std::initializer_list<std::vector<std::string>> parts) {
		std::vector<std::string> all;
		for (const std::vector<std::string> &part : parts)
			all.insert(all.end(), part.begin(), part.end());
		return all;
	};
	auto in_bin = [&] { return place_loader("bin"); };
	auto busy_at_location = [&] {
		place(build().busy_runtime, location_rel);
		copy_file(build().no_entry, helper);
		return in_bin();
	};
	// A start whose location opens the busy runtime: the trace of most rows.
	auto location_trace = [&](const std::string &loader) {
		return join(join({own(loader)}, opened(location)), {not_read, handed});
	};
	const std::string calls = "ZELK_TEST_CALL_LOG=" + call_log();

	std::vector<std::string> libgcc;
	for (const char *dir : {"/lib/i386-linux-gnu", "/usr/lib32", "/lib32", "/lib/x86_64-linux-gnu",
				"/usr/lib/x86_64-linux-gnu", "/lib64"}) {
		std::string path = std::string(dir) + "/libgcc_s.so.1";
		if (access(path.c_str(), F_OK) == 0)
			libgcc.push_back(path);
	}
	const std::string control = at("p\n\t\\zelk-trace") + ": tried /fake";

	struct Case {
		const char *what;
		std::function<std::string()> lay_out;  // returns the loader
		std::vector<std::string> env;
		// Every line after the first, the last without its time.
		std::function<std::vector<std::string>(const std::string &loader)> trace;
		bool hide_proc = false;
		bool hide_libgcc = false;
		bool trace_on_stderr = false;  // -o /dev/stderr, not a file
		// The caller has nothing but variables the dynamic linker reads,
		// so one slot is added (see zelk-trace(1), BUGS).
		bool slot_added = false;
		std::string cwd = "";  // the layout's top when empty
		bool trace_on_stdout = false;  // -o /dev/stdout
		bool trace_cut = false;  // the runtime takes the trace's descriptor
		// No entry of the caller's is long enough to be lent in place
		// (see zelk-trace(1), BUGS); the others get one.
		bool no_long_entry = false;
	};
	std::vector<Case> cases = {
	    {"location opens, the caller preloading a library of its own", busy_at_location,
	     {"ZELKDLLPATH=" + at("path"), callers_preload(), calls, "B=2"}, location_trace},
	    // The caller's module must come first, to see the loader's imports
	    // bound as without the trace: an entry before its LD_AUDIT entry,
	    // which would fit, is not the one lent.
	    {"the caller's own audit module, after an entry that could be lent", busy_at_location,
	     {"EARLY=" + std::string(158, 'e'), callers_audit(), calls, "A=1"}, location_trace},
	    {"the caller's own audit module in the last entry, so one is added after it",
	     busy_at_location, {"A=1", calls, callers_audit()}, location_trace, false, false, false, true,
	     "", false, false, true},
	    {"the caller has variables of the names an earlier zelk-trace used", busy_at_location,
	     {"ZELK_TRACE_FD=1", "ZELK_TRACE_START=5", "ZELK_TRACE_LD_PRELOAD=/nonexistent.so",
	      "ZELK_TRACE_FD_SAVED=3", "ZELK_TRACE_FX=x"},
	     location_trace},
	    {"the caller's ZELK_TRACE_FD names a descriptor", busy_at_location,
	     {"ZELK_TRACE_FD=7", "ZELK_TRACE_START=1", "A=1"}, location_trace},
	    {"two LD_PRELOAD entries, of which the dynamic linker takes the last", busy_at_location,
	     {"LD_PRELOAD=/nonexistent/first.so", callers_preload(), calls, "A=1"}, location_trace},
	    {"build tree fails, variable used",
	     [&] { place(build().busy_runtime, "path/ruvex.so"); return place_loader("tree/loader"); },
	     {"ZELKDLLPATH=:" + at("path") + "::", "LD_PRELOAD=", "A=1"},
	     [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(at("tree/dlls/ruvex/ruvex.so")),
				   {"ZELKDLLPATH read: :" + at("path") + "::"}, failed(at("path/" + sub)),
				   opened(at("path/ruvex.so")), {handed}});
	     }},
	    {"wrong processor",
	     [&] {
		     place(other_processor(build()).report_entry, location_rel);
		     place(build().busy_runtime, "path/" + sub);
		     return in_bin();
	     },
	     {"ZELKDLLPATH=" + at("path"), "A=1"},
	     [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location), {"ZELKDLLPATH read: " + at("path")},
				   opened(at("path/" + sub)), {handed}});
	     }},
	    {"unresolvable symbol",
	     [&] { place(build().unresolved_symbol, "a/" + sub); return in_bin(); },
	     {"ZELKDLLPATH=" + at("a") + ":" + at("b"), "A=1"},
	     [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location), {"ZELKDLLPATH read: " + at("a") + ":" + at("b")},
				   failed(at("a/" + sub)), failed(at("a/ruvex.so")), failed(at("b/" + sub)),
				   failed(at("b/ruvex.so")),
				   {"nothing opened: the loader reports the last reason and exits with status 1"}});
	     }},
	    {"no entry",
	     [&] { place(build().no_entry, location_rel); return in_bin(); }, {"A=1"},
	     [&](const std::string &loader) {
		     return std::vector<std::string>{own(loader), "opening " + location,
						     "tried " + location + ": opened",
						     location + " has no __zelk_main", not_read,
						     "the loader says so and exits with status 1"};
	     }},
	    {"entry returns",
	     [&] { place(build().returning_entry, location_rel); return in_bin(); },
	     {"LD_PRELOAD=", "A=1"}, location_trace},
	    {"no /proc",
	     [&] { place(build().busy_runtime, "path/ruvex.so"); return in_bin(); },
	     {"ZELKDLLPATH=" + at("path"), "A=1"},
	     [&](const std::string &) {
		     return steps({{no_proc, "ZELKDLLPATH read: " + at("path")}, failed(at("path/" + sub)),
				   opened(at("path/ruvex.so")), {handed}});
	     },
	     true},
	    {"no candidate formed", in_bin, {"ZELKDLLPATH=:::", "A=1"},
	     [&](const std::string &) {
		     return std::vector<std::string>{no_proc, "ZELKDLLPATH read: :::",
						     "nothing tried: the loader says so and exits with status 1"};
	     },
	     true},
	    {"no libgcc_s on the machine", busy_at_location, {"A=1"}, location_trace, false, true},
	    {"$ORIGIN in ZELKDLLPATH, the loader's own directory",
	     [&] { place(build().busy_runtime, "rt/" + sub); return in_bin(); },
	     {"ZELKDLLPATH=$ORIGIN/../rt", "A=1"},
	     [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location), {"ZELKDLLPATH read: $ORIGIN/../rt"},
				   opened("$ORIGIN/../rt/" + sub), {handed}});
	     }},
	    {"a newline and other control bytes in ZELKDLLPATH",
	     [&] { place(build().busy_runtime, " tried /fake/ruvex.so"); return in_bin(); },
	     {"ZELKDLLPATH=" + control, "A=1"},
	     [&](const std::string &loader) {
		     std::string first = at("p\n\t\\zelk-trace");
		     return steps({{own(loader)}, failed(location), {"ZELKDLLPATH read: " + control},
				   failed(first + "/" + sub), failed(first + "/ruvex.so"),
				   failed(" tried /fake/" + sub), opened(" tried /fake/ruvex.so"), {handed}});
	     }},
	    {"the trace on standard error, which the runtime's constructor writes to", busy_at_location,
	     {"A=1"}, location_trace, false, false, true},
	    {"a runtime's constructor that sleeps", busy_at_location, {"ZELK_TEST_SLEEP_MS=60", "A=1"},
	     location_trace},
	    {"nothing but variables the dynamic linker reads", busy_at_location, {"LD_WARN="},
	     location_trace, false, false, false, true, "", false, false, true},
	    {"no entry long enough to be lent in place", busy_at_location, {"A=1", "BB=22"},
	     location_trace, false, false, false, false, "", false, false, true},
	    {"the trace on standard output, which the runtime writes to", busy_at_location, {"A=1"},
	     location_trace, false, false, false, false, "", true},
	    {"a runtime's constructor that puts a descriptor of its own at the trace's number",
	     busy_at_location, {"ZELK_TEST_TAKE_FD=" + std::to_string(trace_descriptor()), "A=1"},
	     [&](const std::string &loader) {
		     return std::vector<std::string>{own(loader), "opening " + location};
	     },
	     false, false, false, false, "", false, true},
	    {"a runtime's constructor that closes every descriptor above 2", busy_at_location,
	     {"ZELK_TEST_CLOSE_ALL=1", "A=1"},
	     [&](const std::string &loader) {
		     return std::vector<std::string>{own(loader), "opening " + location};
	     },
	     false, false, false, false, "", false, true},
	    {"a runtime's constructor that forks, its child going on with the start first",
	     busy_at_location, {"ZELK_TEST_FORK=1", "A=1"}, location_trace},
	    {"a missing location candidate, then one along ZELKDLLPATH: the runtime's errno",
	     [&] { place(build().busy_runtime, "path/" + sub); return in_bin(); },
	     {"ZELKDLLPATH=" + at("path"), "A=1"},
	     [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location), {"ZELKDLLPATH read: " + at("path")},
				   opened(at("path/" + sub)), {handed}});
	     }},
	    {"a missing location candidate, ZELKDLLPATH not set: errno at the loader's last call",
	     in_bin, {callers_preload(), calls, "ZELK_TEST_CALL_ERRNO=1", "A=1"},
	     [&](const std::string &loader) {
		     return steps({{own(loader)}, failed(location), {"ZELKDLLPATH read: not set",
				   "nothing opened: the loader reports the last reason and exits with status 1"}});
	     }},
	    {"an entry whose resolver answers the first lookup only",
	     [&] { place(build().ifunc_entry, location_rel); return in_bin(); }, {"A=1"},
	     location_trace},
	    {"an entry whose resolver never answers",
	     [&] { place(build().ifunc_no_answer, location_rel); return in_bin(); }, {"A=1"},
	     [&](const std::string &loader) {
		     return std::vector<std::string>{own(loader), "opening " + location,
						     "tried " + location + ": opened",
						     location + " has no __zelk_main", not_read,
						     "the loader says so and exits with status 1"};
	     }},
	    {"a loader whose name ends as a removed file's link does, resolved by realpath",
	     [&] {
		     place(build().busy_runtime, location_rel);
		     std::string loader = at("bin/" + std::string(build().name) + " (deleted)");
		     copy_file(build().loader, loader);
		     return loader;
	     },
	     {"A=1"},
	     [&](const std::string &loader) {
		     return join({own(loader), "own path: realpath resolves /proc/self/exe to " + loader},
				 join(opened(location), {not_read, handed}));
	     }},
	    {"a loader deeper than PATH_MAX, whose link cannot be read",
	     [&] {
		     make_dirs(at("deep"));
		     std::string deep = make_deep_dir(at("deep"), 25);
		     copy_into_deep_dir(build().loader, deep, build().name);
		     copy_into_deep_dir(build().busy_runtime, deep, "ruvex.so");
		     return "./" + std::string(build().name);
	     },
	     {"ZELKDLLPATH=.", "A=1"},
	     [&](const std::string &) {
		     return steps({{"own path: /proc/self/exe cannot be read: File name too long",
				    "ZELKDLLPATH read: ."},
				   failed_for("./" + sub, dlerror_text(build().dlerror_of, "now", "./" + sub,
								       deep_dir(at("deep"), 25))),
				   opened("./ruvex.so"), {handed}});
	     },
	     false, false, false, false, deep_dir(at("deep"), 25)},
	};
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string empty = at("empty");
	std::ofstream(empty).close();
	const std::string ctor_line = "zelk fixture: the runtime's constructor writes this";
	const std::string trace_fd_record = "ctor.fd=" + std::to_string(trace_descriptor()) + " cloexec";
	std::string skipped;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (const char *dir : {"bin", "lib32", "lib64", "tree", "path", "a", "rt", " tried ", "p\n\t\\zelk-trace", "deep"})
			remove_tree(at(dir));
		unlink(trace.c_str());
		std::string loader = c.lay_out();

		Launch plain;
		plain.program = loader;
		plain.argv = {loader, "--help", "two words"};
		plain.env = c.env;
		if (!c.no_long_entry)
			plain.env.push_back("ZELK_TEST_LONG=" + std::string(150, 'l'));
		plain.cwd = c.cwd.empty() ? root : c.cwd;
		plain.hide_proc = c.hide_proc;
		if (c.hide_libgcc)
			for (const std::string &lib : libgcc)
				plain.bind_mounts.emplace_back(empty, lib);
		Launch traced = plain;
		traced.program = tool;
		traced.argv = {tool, "-o",
			       c.trace_on_stderr   ? "/dev/stderr"
			       : c.trace_on_stdout ? "/dev/stdout"
						   : trace,
			       loader, "--help", "two words"};

		unlink(call_log().c_str());
		Outcome without = run(plain);
		if (without.skipped) {
			skipped += std::string(" ") + c.what + ": " + without.skip_reason + ";";
			continue;
		}
		std::string calls_without = read_file(call_log());
		unlink(call_log().c_str());
		auto began = std::chrono::steady_clock::now();
		Outcome with = run(traced);
		long long wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
					std::chrono::steady_clock::now() - began).count();

		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(read_file(call_log()), calls_without);
		// The one descriptor the trace holds open, close-on-exec, until
		// the hand-over (zelk-trace(1), BUGS).
		int removed = 0;
		std::string with_all = with.out;
		std::string traced_text;
		if (c.trace_on_stdout) {
			// The trace's lines, then the runtime's report, written at
			// its exit: the two share standard output's descriptor.
			const std::string end = " us after the start\n";
			size_t cut = with_all.rfind(end);
			cut = cut == std::string::npos ? 0 : cut + end.size();
			traced_text = with_all.substr(0, cut);
			with_all = with_all.substr(cut);
		}
		std::string with_out = without_record(with_all, trace_fd_record, &removed);
		EXPECT_LE(removed, 1);
		if (c.no_long_entry && !c.slot_added) {
			// The kernel's strings still hold LD_AUDIT where the lent
			// entry was, and the entry is a copy elsewhere.
			Report plain_report = parse_report(without.out), traced_report = parse_report(with_out);
			std::string library = tool_library();
			std::string environ_file = report_value(plain_report, "block.proc_environ");
			size_t lent = environ_file.find("A=1|");
			EXPECT_NE(lent, std::string::npos);
			environ_file.replace(lent, 3, "LD_AUDIT=" + library);
			EXPECT_EQ(report_value(traced_report, "block.proc_environ"), environ_file);
			EXPECT_EQ(report_value(plain_report, "block.contiguous"), "yes");
			EXPECT_EQ(report_value(traced_report, "block.contiguous"), "no");
			with_out = without_record(without_record(with_out, "block.proc_environ=" + environ_file, &removed),
						  "block.contiguous=no", &removed);
			int ignored = 0;
			std::string expected = without_record(without.out, "block.contiguous=yes", &ignored);
			expected = without_record(expected, "block.proc_environ=" + report_value(plain_report, "block.proc_environ"), &ignored);
			EXPECT_EQ(with_out, expected);
		} else if (c.slot_added) {
			EXPECT_EQ(report_value(parse_report(with_out), "block.page_size"), "0");
			with_out = without_record(without_record(with_out, "block.page_size=0", &removed),
						  "block.auxv_types=", &removed);
			// The kernel's strings hold the added entry too.
			std::string environ_file = report_value(parse_report(without.out), "block.proc_environ");
			with_out = without_record(with_out, "block.proc_environ=" + environ_file + "LD_AUDIT=" + tool_library() + "|",
						  &removed);
			EXPECT_EQ(removed, 1);
			int ignored = 0;
			std::string expected = without_record(without.out, "block.page_size=4096", &ignored);
			expected = without_record(expected, "block.proc_environ=" + environ_file, &ignored);
			for (const auto &r : parse_report(without.out))
				if (r.first == "block.auxv_types")
					expected = without_record(expected, "block.auxv_types=" + r.second, &ignored);
			EXPECT_EQ(with_out, expected);
		} else {
			EXPECT_EQ(with_out, without.out);
		}
		if (!c.slot_added) {
			Report report = parse_report(without.out);
			// Once per process that reached the entry.
			for (const std::string &size : report_values(report, "block.page_size"))
				EXPECT_EQ(size, std::to_string(getpagesize()));
			for (const std::string &after : report_values(report, "block.env_after_argv"))
				EXPECT_EQ(after, "yes");
		}

		std::vector<std::string> expected = {"loader " + loader + " (" + processor_name(build()) + ")"};
		for (const std::string &step : c.trace(loader))
			expected.push_back(step);
		for (std::string &line : expected)
			line = "zelk-trace: " + trace_quoted(line);
		std::vector<std::string> lines;
		if (c.trace_on_stderr) {
			// The two interleave as written: the constructor runs within
			// the open, after the candidate is named and before the trace
			// learns its outcome.
			expected.insert(expected.begin() + 3, ctor_line);
			lines = lines_of(with.err);
			EXPECT_EQ(without.err, ctor_line + "\n");
		} else if (c.trace_on_stdout) {
			lines = lines_of(traced_text);
			EXPECT_EQ(with.err, without.err);
		} else {
			lines = read_lines(trace);
			EXPECT_EQ(with.err, without.err);
		}
		ASSERT_FALSE(lines.empty());
		if (c.trace_cut) {
			// The trace stops where its descriptor is no longer its own.
			EXPECT_EQ(lines, expected);
			if (!report_values(parse_report(without.out), "busy.taken_fd").empty()) {
				EXPECT_EQ(report_value(parse_report(without.out), "busy.taken_fd"), "written");
			}
			continue;
		}
		long long us = time_of(lines.back());
		EXPECT_EQ(lines, expected);
		long long slept_us = 0;
		for (const std::string &e : c.env)
			if (e.rfind("ZELK_TEST_SLEEP_MS=", 0) == 0)
				slept_us = std::stoll(e.substr(19)) * 1000;
		EXPECT_GE(us, slept_us);
		EXPECT_LE(us, wall_us);
	}
	if (!skipped.empty())
		GTEST_SKIP() << "not run:" << skipped;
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
