// SPDX-License-Identifier: MIT
#include "harness.h"

#include <iterator>
#include <sstream>
#include <stdexcept>

// The entries must follow the order of Build's members. The lookups and ranges below all read this
// one table, and the references and pointers they hand out stay valid for the whole run.
static const Build builds[] = {
#include "artifacts.inc"
};

const Build &build_for(int bits)
{
	for (const Build &build : builds)
		if (build.bits == bits)
			return build;
	throw std::runtime_error("no build for " + std::to_string(bits) + " bits");
}

const Build *BuildRange::begin() const
{
	return std::begin(builds);
}

const Build *BuildRange::end() const
{
	return std::end(builds);
}

BuildRange all_builds()
{
	return {};
}

std::vector<int> all_bits()
{
	std::vector<int> bits;
	for (const Build &build : builds)
		bits.push_back(build.bits);
	return bits;
}

const Build &other_processor(const Build &build)
{
	for (const Build &other : builds)
		if (other.bits != build.bits)
			return other;
	throw std::runtime_error("no build for a processor other than " + std::string(build.processor));
}

std::string processor_dir(const Build &build)
{
	return build.processor_dir;
}

std::string install_relative_path(const Build &build)
{
	// The leading ".." makes this a path from a directory one level below the prefix.
	return "../" + std::string(build.runtime_install_dir) + "/ruvex.so";
}

std::string install_runtime_of(const std::string &program, const std::string &new_root)
{
	std::string libc_dir, interpreter;
	for (const std::string &line : lines_of(command_output("ldd '" + program + "'"))) {
		// Two forms of line matter: "libc.so.6 => /lib/libc.so.6 (0x...)", whose third word is the
		// file, and "/lib/ld-linux.so.2 (0x...)", whose first word is. Words that a line lacks
		// stay empty, and other lines match neither case.
		std::istringstream words(line);
		std::string first, arrow, target;
		words >> first >> arrow >> target;
		if (first == "libc.so.6" && arrow == "=>") {
			copy_file(target, new_root + target);
			libc_dir = parent_of(target);
		} else if (first[0] == '/') {
			copy_file(first, new_root + first);  // the dynamic linker
			interpreter = first;
		}
	}
	// A program without a dynamic libc ends here, since there is no directory to return.
	if (libc_dir.empty())
		throw std::runtime_error("no libc.so.6 in ldd " + program);
	// Beside libc too, where a second namespace (an audit library's)
	// looks for it by name.
	if (!interpreter.empty())
		copy_file(interpreter, new_root + libc_dir + interpreter.substr(interpreter.rfind('/')));
	make_dirs(new_root + "/proc");
	return libc_dir;
}

std::string dlerror_text(const std::string &dlerror_of, const std::string &mode,
			 const std::string &path, const std::string &cwd, bool as_nobody)
{
	Launch launch;
	launch.program = dlerror_of;
	launch.argv = {"dlerror_of", mode, path};
	launch.cwd = cwd;
	launch.as_nobody = as_nobody;
	Outcome outcome = run(launch);
	// A non-zero status means that the helper itself failed; the answer of the dynamic linker is
	// read from its output.
	if (outcome.status != 0)
		throw std::runtime_error("dlerror_of failed: " + outcome.err);
	return outcome.out;
}

// The dynamic linker, told to show how it looks for libc.so.6, prints the
// directories of LD_LIBRARY_PATH with their tokens replaced: first the
// subdirectories it tries, last the directory itself.
std::string dynamic_string_token(const Build &build, const std::string &token)
{
	const std::string probe = "/zelk-token-probe/";
	Launch launch;
	launch.program = build.dlerror_of;
	// Asking for a library that does not exist makes the linker go through its search path, which
	// LD_DEBUG=libs prints on stderr. The status of the run is therefore not looked at.
	launch.argv = {"dlerror_of", "now", "/nonexistent/zelk-token-probe.so"};
	launch.env = {"LD_DEBUG=libs", "LD_LIBRARY_PATH=" + probe + "$" + token};
	Outcome outcome = run(launch);
	const std::string mark = "search path=", end = "\t\t(LD_LIBRARY_PATH)";
	size_t at = outcome.err.find(mark);
	// A missing mark passes its npos on to stop, so the one check below covers both searches.
	size_t stop = at == std::string::npos ? at : outcome.err.find(end, at);
	if (stop == std::string::npos)
		throw std::runtime_error("the dynamic linker showed no search path: " + outcome.err);
	std::string path = outcome.err.substr(at + mark.size(), stop - at - mark.size());
	// With "/zelk-token-probe/lib/tls:/zelk-token-probe/lib" this keeps the part after the last
	// colon, and the token comes out as "lib". Without a colon, npos + 1 wraps to 0 and the whole
	// path is kept.
	std::string last = path.substr(path.rfind(':') + 1);
	// Searching backwards from 0 can match only at the start, so this tests for the prefix.
	if (last.rfind(probe, 0) != 0)
		throw std::runtime_error("unexpected search path: " + path);
	return last.substr(probe.size());
}

std::string through_lib_token(const std::string &dir, const std::string &name, const std::string &file32,
			      const std::string &file64)
{
	copy_file(file32, dir + "/" + dynamic_string_token(build_for(32), "LIB") + "/" + name);
	copy_file(file64, dir + "/" + dynamic_string_token(build_for(64), "LIB") + "/" + name);
	// The token is left unexpanded here, for the linker of each process to replace.
	return dir + "/$LIB/" + name;
}

Outcome set_file_capabilities(const std::string &file, const std::string &capabilities)
{
	Launch setcap;
	setcap.program = ZELK_SETCAP;
	setcap.argv = {"setcap", capabilities, file};
	// A failure of setcap is not thrown but left in the Outcome for the caller to check.
	return run(setcap);
}
