// SPDX-License-Identifier: MIT
// What zelk-trace refuses, and what it must not: a start it cannot trace
// gives one line on standard error, status 2, nothing on standard output,
// and the loader does not run (its location holds a library that leaves a
// mark when opened); a start it can trace gives what the plain start gives,
// with the trace's first line naming the loader it found.

#include <elf.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "trace_tool_test.h"
#include "zelk.h"

namespace {

const char USAGE[] = "zelk-trace: usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]";
const uid_t nobody = 65534;

class TraceRefusalTest : public TraceToolTest {
protected:
	// A copy of this build's loader at relative, with the library that
	// marks itself at the copy's location: it must stay unopened.
	std::string place_marked_loader(const std::string &relative)
	{
		std::string loader = at(relative);
		copy_file(build().loader, loader);
		std::string mark = parent_of(loader) + "/" + install_relative_path(build());
		copy_file(build().mark_opened, mark);
		// Where any caller can leave the mark, should the loader start.
		chmod(parent_of(mark).c_str(), 0777);
		marks.push_back(mark + ".opened");
		return loader;
	}

	// A root for a chroot holding zelk-trace (as /trace/bin/zelk-trace),
	// what it and this build's loader need to run, and in each of dirs a
	// copy of the loader whose location opens the reporting runtime.
	void place_system_root(const std::string &new_root, const std::vector<std::string> &dirs)
	{
		std::string tool = place_trace_tool();
		place_trace_tool_at(new_root + "/trace");
		install_runtime_of(tool, new_root);
		install_runtime_of(build().loader, new_root);
		for (const std::string &dir : dirs) {
			copy_file(build().loader, new_root + dir + "/" + build().name);
			// dir/.. is dir's parent: no link lies on the way.
			std::string parent = dir.substr(0, dir.rfind('/'));
			copy_file(build().report_entry, new_root + parent + install_relative_path(build()).substr(2));
		}
	}
	// The library a loader in dir opens at its location, as it names it.
	std::string location_of(const std::string &dir) const
	{
		return dir + "/" + install_relative_path(build());
	}


	// One line, status 2, nothing else, and no loader started.
	void expect_refused(const Outcome &outcome, const std::string &line)
	{
		EXPECT_EQ(outcome.err, line + "\n");
		EXPECT_EQ(outcome.status, 2);
		EXPECT_EQ(outcome.out, "");
		for (const std::string &mark : marks) {
			EXPECT_NE(access(mark.c_str(), F_OK), 0) << mark;
			unlink(mark.c_str());
		}
	}

	// The traced start gives what the plain one gives, the plain one
	// hands over to library, and the trace begins with the loader as
	// zelk-trace found it.  Returns the plain start's outcome.
	Outcome expect_as_plain(const Launch &plain, const Launch &traced, const std::string &trace,
				const std::string &library, const std::string &found)
	{
		unlink(trace.c_str());
		Outcome without = run(plain);
		Outcome with = run(traced);
		EXPECT_EQ(loaded_library(without), library);
		expect_traced_as_plain(without, with, trace, found);
		return without;
	}

	std::vector<std::string> marks;  // of the loaders that must not start
};
ZELK_FOR_BOTH_BUILDS(TraceRefusalTest);

// The loader's name is looked up along PATH as execvp(3) does it: an empty
// element is the current directory, what is not an executable regular file
// is passed over, a link is found as itself (and argv[0] stays the name as
// given), "--" ends the options and a lone "-" is a name.
TEST_P(TraceRefusalTest, LoaderIsFoundOnPathAsExecvpFindsIt)
{
	const std::string name = build().name;
	std::string tool = place_trace_tool();
	std::string trace = at("trace.txt");
	std::string in_bin, in_cwd, in_real;
	place_reporting_loader("bin/" + name, &in_bin);
	place_reporting_loader("cwd/" + name, &in_cwd);
	place_reporting_loader("real/" + name, &in_real);
	make_symlink(at("real/" + name), at("links/" + name));
	copy_file(build().loader, at("bin/-"));
	make_dirs(at("dir/" + name));
	copy_file(build().loader, at("plain/" + name));
	chmod(at("plain/" + name).c_str(), 0644);
	make_dirs(at("empty"));
	// With no PATH, the system's default, in roots of this test's own, so
	// that the default's directories hold this test's loaders and nothing
	// of the system's: one with the loader in each of them, where the first
	// wins, and one with it only in the last.
	char default_path[256] = "";
	confstr(_CS_PATH, default_path, sizeof default_path);
	std::vector<std::string> defaults;
	for (std::string rest = default_path; !rest.empty();) {
		size_t colon = rest.find(':');
		defaults.push_back(rest.substr(0, colon));
		rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
	}
	ASSERT_FALSE(defaults.empty()) << "confstr(_CS_PATH) gave nothing";
	std::string every = at("every-default"), last = at("last-default");
	place_system_root(every, defaults);
	place_system_root(last, {defaults.back()});
	struct Case {
		const char *what;
		std::string path;          // PATH's value, or "<unset>"
		std::vector<std::string> args;  // after the tool's name
		std::string found;         // as the tool must name it, or "" if refused
		std::string expected;      // the plain start's library, or the refusal line
		std::string cwd;
		std::string new_root = "";  // the root it starts in, or "" for the real one
	};
	std::vector<Case> cases = {
	    {"an empty element, the current directory", at("empty") + "::" + at("bin"), {name}, name,
	     in_cwd, at("cwd")},
	    {"an empty element at the end", at("empty") + ":", {name}, name, in_cwd, at("cwd")},
	    {"a directory of that name earlier on PATH", at("dir") + ":" + at("bin"), {name},
	     at("bin/" + name), in_bin, root},
	    {"a file of that name earlier on PATH, not executable", at("plain") + ":" + at("bin"),
	     {name}, at("bin/" + name), in_bin, root},
	    {"a symbolic link in a PATH directory", at("links") + ":" + at("bin"), {name},
	     at("links/" + name), in_real, root},
	    {"-- before the name", at("bin"), {"--", name}, at("bin/" + name), in_bin, root},
	    {"a lone -, a name and not an option", at("bin"), {"-"}, at("bin/-"), in_bin, root},
	    {"no PATH: the default's first directory", "<unset>", {name}, defaults.front() + "/" + name,
	     location_of(defaults.front()), "/", every},
	    {"no PATH: the default's last directory", "<unset>", {name}, defaults.back() + "/" + name,
	     location_of(defaults.back()), "/", last},
	    {"not on PATH", at("empty") + ":" + at("real"), {"zelk-no-such"}, "",
	     "zelk-trace: zelk-no-such: not found on PATH", root},
	    {"only a directory and a plain file of that name", at("dir") + ":" + at("plain"), {name},
	     "", "zelk-trace: " + name + ": not found on PATH", root},
	    {"a name that is an option", at("bin"), {"-x"}, "", USAGE, root},
	    {"-- and nothing after it", at("bin"), {"--"}, "", USAGE, root},
	};
	RowsNotRun not_run;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Launch plain;
		plain.cwd = c.cwd;
		if (c.path != "<unset>")
			plain.env.push_back("PATH=" + c.path);
		plain.new_root = c.new_root;
		// Inside a root of its own, the tool and its trace are that root's.
		std::string tool_there = c.new_root.empty() ? tool : "/trace/bin/zelk-trace";
		std::string trace_there = c.new_root.empty() ? trace : "/trace.txt";
		std::vector<std::string> args = {"-o", trace_there};
		args.insert(args.end(), c.args.begin(), c.args.end());
		Launch traced = with_tool(plain, tool_there, args);
		if (c.found.empty()) {
			expect_refused(run(traced), c.expected);
			continue;
		}
		plain.program = c.found;
		plain.argv = {c.args.back(), "x"};
		traced.argv.push_back("x");
		if (!c.new_root.empty()) {
			Outcome probe = run(plain);
			if (not_run_here(not_run, c.what, probe))
				continue;
		}
		Outcome without = expect_as_plain(plain, traced, c.new_root + trace_there, c.expected, c.found);
		EXPECT_EQ(report_values(parse_report(without.out), "arg"),
			  (std::vector<std::string>{c.args.back(), "x"}));
	}
	skip_if_rows_not_run(not_run);
}

// The little-endian ELF header fields a test changes, by offset.
const size_t E_TYPE = 16, E_MACHINE = 18;

void write_bytes(const std::string &path, const std::string &bytes, mode_t mode)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
	chmod(path.c_str(), mode);
}

// The program interpreter the loader asks for.
template <typename Ehdr, typename Phdr> std::string interpreter_of(const std::string &elf)
{
	Ehdr h;
	memcpy(&h, elf.data(), sizeof h);
	for (unsigned i = 0; i < h.e_phnum; i++) {
		Phdr ph;
		memcpy(&ph, elf.data() + h.e_phoff + i * sizeof ph, sizeof ph);
		if (ph.p_type == PT_INTERP)
			return std::string(elf.data() + ph.p_offset, strnlen(elf.data() + ph.p_offset, ph.p_filesz));
	}
	throw std::runtime_error("the loader has no PT_INTERP");
}

// A dynamically linked program that is not position-independent (ET_EXEC),
// as small as the dynamic linker takes one: no libraries, a symbol table
// of the null symbol alone (whose first byte is also the empty string
// table), and code that writes text on standard output and exits with
// status 3.
template <typename Ehdr, typename Phdr, typename Dyn, typename Sym>
std::string non_pie_program(const std::string &interpreter, unsigned machine, unsigned char elf_class,
			    const std::string &code, size_t message_at)
{
	const uint32_t base = 0x08048000;
	const std::string message = "a program that is not position-independent\n";
	const uint32_t interp_at = sizeof(Ehdr) + 3 * sizeof(Phdr);
	const uint32_t interp_size = static_cast<uint32_t>(interpreter.size() + 1);
	const uint32_t tables_at = (interp_at + interp_size + 15) / 16 * 16;
	const uint32_t dynamic_at = tables_at + sizeof(Sym);
	Dyn dynamic[5] = {};
	const unsigned long values[][2] = {{DT_STRTAB, base + tables_at}, {DT_SYMTAB, base + tables_at},
					   {DT_STRSZ, 1}, {DT_SYMENT, sizeof(Sym)}};
	for (size_t i = 0; i < 4; i++) {
		dynamic[i].d_tag = static_cast<decltype(dynamic[i].d_tag)>(values[i][0]);
		dynamic[i].d_un.d_val = static_cast<decltype(dynamic[i].d_un.d_val)>(values[i][1]);
	}
	const uint32_t code_at = dynamic_at + sizeof dynamic;
	std::string image(code_at, '\0');
	memcpy(&image[dynamic_at], dynamic, sizeof dynamic);
	std::string text = code;
	uint32_t message_address = base + code_at + static_cast<uint32_t>(code.size());
	uint32_t message_size = static_cast<uint32_t>(message.size());
	memcpy(&text[message_at], &message_address, 4);
	memcpy(&text[message_at + 5], &message_size, 4);
	image += text + message;
	const uint32_t image_size = static_cast<uint32_t>(image.size());

	Ehdr h = {};
	memcpy(h.e_ident, ELFMAG, SELFMAG);
	h.e_ident[EI_CLASS] = elf_class;
	h.e_ident[EI_DATA] = ELFDATA2LSB;
	h.e_ident[EI_VERSION] = EV_CURRENT;
	h.e_type = ET_EXEC;
	h.e_machine = static_cast<uint16_t>(machine);
	h.e_version = EV_CURRENT;
	h.e_entry = base + code_at;
	h.e_phoff = sizeof(Ehdr);
	h.e_ehsize = sizeof(Ehdr);
	h.e_phentsize = sizeof(Phdr);
	h.e_phnum = 3;
	memcpy(&image[0], &h, sizeof h);
	Phdr ph[3] = {};
	ph[0].p_type = PT_INTERP;
	ph[0].p_offset = interp_at;
	ph[0].p_vaddr = ph[0].p_paddr = base + interp_at;
	ph[0].p_filesz = ph[0].p_memsz = interp_size;
	ph[0].p_flags = PF_R;
	ph[0].p_align = 1;
	ph[1].p_type = PT_LOAD;
	ph[1].p_offset = 0;
	ph[1].p_vaddr = ph[1].p_paddr = base;
	ph[1].p_filesz = ph[1].p_memsz = image_size;
	ph[1].p_flags = PF_R | PF_W | PF_X;
	ph[1].p_align = 0x1000;
	ph[2].p_type = PT_DYNAMIC;
	ph[2].p_offset = dynamic_at;
	ph[2].p_vaddr = ph[2].p_paddr = base + dynamic_at;
	ph[2].p_filesz = ph[2].p_memsz = sizeof dynamic;
	ph[2].p_flags = PF_R | PF_W;
	ph[2].p_align = 8;
	memcpy(&image[sizeof h], ph, sizeof ph);
	memcpy(&image[interp_at], interpreter.c_str(), interpreter.size() + 1);
	return image;
}

// Where the file's last loaded segment ends.
template <typename Ehdr, typename Phdr> size_t segments_end(const std::string &elf)
{
	Ehdr h;
	memcpy(&h, elf.data(), sizeof h);
	size_t end = 0;
	for (unsigned i = 0; i < h.e_phnum; i++) {
		Phdr ph;
		memcpy(&ph, elf.data() + h.e_phoff + i * sizeof ph, sizeof ph);
		if (ph.p_type == PT_LOAD)
			end = std::max<size_t>(end, ph.p_offset + ph.p_filesz);
	}
	return end;
}

size_t segments_end(const std::string &elf, bool wide)
{
	return wide ? segments_end<Elf64_Ehdr, Elf64_Phdr>(elf) : segments_end<Elf32_Ehdr, Elf32_Phdr>(elf);
}

std::string non_pie_like(const Build &build)
{
	std::string loader = read_file(build.loader);
	if (build.bits == 64) {
		// mov $1,%eax; mov $1,%edi; mov $MSG,%esi; mov $LEN,%edx; syscall;
		// mov $60,%eax; mov $3,%edi; syscall
		static const char code[] = "\xb8\1\0\0\0\xbf\1\0\0\0\xbe\0\0\0\0\xba\0\0\0\0\x0f\x05"
					   "\xb8\x3c\0\0\0\xbf\3\0\0\0\x0f\x05";
		return non_pie_program<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn, Elf64_Sym>(
		    interpreter_of<Elf64_Ehdr, Elf64_Phdr>(loader), EM_X86_64, ELFCLASS64,
		    std::string(code, sizeof code - 1), 11);
	}
	// mov $4,%eax; mov $1,%ebx; mov $MSG,%ecx; mov $LEN,%edx; int $0x80;
	// mov $1,%eax; mov $3,%ebx; int $0x80
	static const char code[] = "\xb8\4\0\0\0\xbb\1\0\0\0\xb9\0\0\0\0\xba\0\0\0\0\xcd\x80"
				   "\xb8\1\0\0\0\xbb\3\0\0\0\xcd\x80";
	return non_pie_program<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn, Elf32_Sym>(
	    interpreter_of<Elf32_Ehdr, Elf32_Phdr>(loader), EM_386, ELFCLASS32,
	    std::string(code, sizeof code - 1), 11);
}

// Only what would start as a dynamically linked i386 or x86-64 program is
// started; everything else is refused from its header, before anything
// runs, and a file cut short is refused, never read past its end.
TEST_P(TraceRefusalTest, OnlyADynamicallyLinkedExecutableIsStarted)
{
	std::string tool = place_trace_tool();
	std::string loader = place_marked_loader("bin/" + std::string(build().name));
	std::string trace = at("trace.txt");
	const std::string elf = read_file(loader);
	const bool wide = build().bits == 64;
	const size_t header = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
	auto patched = [&](size_t at, char byte) {
		std::string copy = elf;
		copy[at] = byte;
		return copy;
	};
	const std::string not_executable = "not an i386 or x86-64 executable";
	struct Case {
		const char *what;
		std::string bytes;
		mode_t mode;  // with its type where it is not a regular file
		std::string problem;
		// Under memcheck, which sees a read of what the file did not hold.
		bool memcheck = false;
	};
	std::vector<Case> cases = {
	    {"an empty file", "", 0755, not_executable},
	    {"a header cut short before its fields", elf.substr(0, 17), 0755, not_executable, true},
	    {"a header cut short within the 64-bit header's fields", elf.substr(0, 56), 0755,
	     not_executable, true},
	    {"a header cut short after the 32-bit header's size", elf.substr(0, 60), 0755, not_executable},
	    {"a wrong magic byte", patched(3, 'G'), 0755, not_executable},
	    {"a wrong first magic byte", patched(0, '\x7e'), 0755, not_executable},
	    {"an object file (ET_REL)", patched(E_TYPE, ET_REL), 0755, not_executable},
	    {"a core file (ET_CORE)", patched(E_TYPE, ET_CORE), 0755, not_executable},
	    {"e_type's high byte set", patched(E_TYPE + 1, 1), 0755, not_executable},
	    {"the other class", patched(EI_CLASS, wide ? ELFCLASS32 : ELFCLASS64), 0755, not_executable},
	    {"e_machine's high byte set", patched(E_MACHINE + 1, 1), 0755, not_executable},
	    {"big-endian", patched(EI_DATA, ELFDATA2MSB), 0755, not_executable},
	    {"an unknown ELF version", patched(EI_VERSION, 2), 0755, not_executable},
	    {"only the header: the program headers lie past the end", elf.substr(0, header), 0755,
	     not_executable},
	    {"cut one byte short of its last segment", elf.substr(0, segments_end(elf, wide) - 1), 0755,
	     not_executable},
	    {"not executable (mode 0644)", elf, 0644, "Permission denied"},
	    {"a directory", "", S_IFDIR | 0755, "Is a directory"},
	    {"a FIFO, which an exec never opens", "", S_IFIFO | 0755, "Permission denied"},
	    {"a shared library marked executable", read_file(build().report_entry), 0755,
	     "not a dynamically linked executable, into which nothing can be put"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string file = at("bin/candidate");
		remove_tree(file);
		if (S_ISDIR(c.mode)) {
			make_dirs(file);
		} else if (S_ISFIFO(c.mode)) {
			ASSERT_EQ(mkfifo(file.c_str(), c.mode & 07777), 0);
		} else {
			write_bytes(file, c.bytes, c.mode);
		}
		Launch launch;
		launch.cwd = root;
		// Opening a FIFO to read it waits for a writer.
		launch.time_limit = 5;
		launch = with_tool(launch, tool, {"-o", trace, file});
		Outcome outcome = run(c.memcheck ? under_memcheck(launch) : launch);
		expect_refused(outcome, "zelk-trace: " + file + ": " + c.problem);
		// Refused before the trace file is made.
		EXPECT_NE(access(trace.c_str(), F_OK), 0);
		unlink(trace.c_str());
	}

	// A program that is not position-independent is traced like any other.
	std::string program = at("bin/non-pie");
	write_bytes(program, non_pie_like(build()), 0755);
	Launch plain = launch_in_root(program);
	Outcome without = run(plain);
	ASSERT_EQ(without.status, 3) << without.err;
	EXPECT_EQ(without.out, "a program that is not position-independent\n");
	Outcome with = run(with_tool(plain, tool, {"-o", trace, program}));
	EXPECT_EQ(with.status, without.status);
	EXPECT_EQ(with.out, without.out);
	EXPECT_EQ(with.err, without.err);
	EXPECT_EQ(read_lines(trace),
		  (std::vector<std::string>{first_line(program),
					    "zelk-trace: not a zelk loader: it does not export zelk_main_preload_info, "
					    "nor import dlopen or dlsym; started all the same"}));
}

// The bytes with every symbol name from (between NULs) renamed to to,
// which must be as long.
std::string renamed(std::string elf, const std::vector<std::pair<std::string, std::string>> &names)
{
	for (const auto &name : names) {
		const std::string from = std::string(1, '\0') + name.first + '\0';
		const std::string to = std::string(1, '\0') + name.second + '\0';
		size_t found = 0;
		for (size_t at = elf.find(from); at != std::string::npos; at = elf.find(from, at + 1), found++)
			elf.replace(at, from.size(), to);
		if (found == 0)
			throw std::runtime_error("no symbol " + name.first);
	}
	return elf;
}

// A program that is not a zelk loader, as its dynamic symbol table shows
// (zelk_main_preload_info not exported, or neither dlopen nor dlsym
// imported), is started all the same, as the plain start would be; the
// trace says so in its second line, and is otherwise the loader's up to
// its last line, which claims nothing of what only a zelk loader does (the
// hand-over, or the loader's message and exit): the trace ends there.
TEST_P(TraceRefusalTest, ProgramThatIsNotAZelkLoaderIsSaidSo)
{
	std::string tool = place_trace_tool();
	std::string library;
	std::string loader = place_reporting_loader("bin/" + std::string(build().name), &library);
	std::string trace = at("trace.txt");
	const std::string elf = read_file(loader);
	const std::string runtime = read_file(library);
	const std::string note = "zelk-trace: not a zelk loader: ";
	const std::string same = "; started all the same";
	const std::string ends = "zelk-trace: not a zelk loader: the trace ends here";
	Launch plain = launch_in_root(loader, {"x"});
	Launch traced = with_tool(plain, tool, {"-o", trace, loader, "x"});
	// The loader's own traces, a zelk loader's: no such line.
	expect_as_plain(plain, traced, trace, library, loader);
	const std::vector<std::string> loader_trace = read_lines(trace);
	ASSERT_GT(loader_trace.size(), 3u);
	EXPECT_EQ(loader_trace[1].rfind(note, 0), std::string::npos);
	unlink(library.c_str());
	unlink(trace.c_str());
	EXPECT_EQ(run(traced).status, 1);
	const std::vector<std::string> failed_trace = read_lines(trace);
	ASSERT_GT(failed_trace.size(), 3u);
	EXPECT_EQ(failed_trace.back().rfind("zelk-trace: nothing opened: the loader reports the last reason", 0), 0u);

	struct Case {
		const char *what;
		std::string bytes;
		std::string line;  // "" for none
		bool searches;     // the program runs the loader's search
		bool runtime_placed = true;
	};
	const std::string unexported = renamed(elf, {{"zelk_main_preload_info", "zelk_main_preload_infx"}});
	std::vector<Case> cases = {
	    {"zelk_main_preload_info not exported", unexported,
	     note + "it does not export zelk_main_preload_info" + same, true},
	    {"zelk_main_preload_info not exported, nothing found", unexported,
	     note + "it does not export zelk_main_preload_info" + same, true, false},
	    {"neither dlopen nor dlsym imported", renamed(elf, {{"dlopen", "dlopex"}, {"dlsym", "dlsyx"}}),
	     note + "it imports neither dlopen nor dlsym" + same, false},
	    {"dlsym imported, dlopen not", renamed(elf, {{"dlopen", "dlopex"}}), "", false},
	    {"dlopen imported, dlsym not", renamed(elf, {{"dlsym", "dlsyx"}}), "", false},
	    {"none of the three",
	     renamed(elf, {{"zelk_main_preload_info", "zelk_main_preload_infx"}, {"dlopen", "dlopex"},
			   {"dlsym", "dlsyx"}}),
	     note + "it does not export zelk_main_preload_info, nor import dlopen or dlsym" + same, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		write_bytes(loader, c.bytes, 0755);
		unlink(library.c_str());
		if (c.runtime_placed)
			write_bytes(library, runtime, 0755);
		unlink(trace.c_str());
		Outcome without = run(plain);
		Outcome with = run(traced);
		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(with.out, without.out);
		EXPECT_EQ(with.err, without.err);
		if (c.searches) {
			EXPECT_EQ(loaded_library(without), c.runtime_placed ? library : "<status 1: " + load_failure(library) + ">");
		} else {
			EXPECT_EQ(without.status, 127) << without.err;
		}
		std::vector<std::string> expected = {first_line(loader)};
		if (c.searches && c.runtime_placed) {
			// Up to the open its lookup follows, which it names no
			// outcome of.
			expected = loader_trace;
			auto opened = std::find(expected.begin(), expected.end(), "zelk-trace: tried " + library + ": opened");
			ASSERT_NE(opened, expected.end());
			expected.erase(opened, expected.end());
			expected.push_back(ends);
		} else if (c.searches) {
			expected = failed_trace;
			expected.back() = ends;
		}
		if (!c.line.empty())
			expected.insert(expected.begin() + 1, c.line);
		std::vector<std::string> lines = read_lines(trace);
		if (c.searches && !lines.empty())
			// The time of the last line is the run's own.
			lines.back() = lines.back().substr(0, lines.back().rfind(", "));
		EXPECT_EQ(lines, expected);
	}
}

// A program that is not a zelk loader calls the dynamic linker as it
// likes: its trace names its opens and the reasons the dynamic linker
// gives, and ends at its first lookup or at a dlerror call that gives no
// reason, naming no library as opened or as holding the symbol, and never
// saying ZELKDLLPATH was not read, which such a program may read from its
// environment directly.
TEST_P(TraceRefusalTest, ProgramThatIsNotAZelkLoaderIsToldTrue)
{
	std::string tool = place_trace_tool();
	std::string program = at("bin/dl_calls");
	copy_file(build().dl_calls, program);
	std::string trace = at("trace.txt");
	const std::string missing = at("none/lib.so");
	const std::string present = at("lib/bare.so");
	place(build().bare_object, "lib/bare.so");
	const std::string note =
	    "zelk-trace: not a zelk loader: it does not export zelk_main_preload_info; started all the same";
	const std::string ends = "zelk-trace: not a zelk loader: the trace ends here";
	struct Case {
		const char *what;
		std::vector<std::string> steps;
		std::vector<std::string> lines;  // after the first two, the time cut from the last
	} cases[] = {
	    {"a lookup in no library it opened, after an open that failed",
	     {"open:" + missing, "sym:printf"},
	     {"zelk-trace: opening " + missing, ends}},
	    {"an open that succeeded, then dlerror, which gives no reason",
	     {"open:" + present, "error", "sym:printf"},
	     {"zelk-trace: opening " + present, ends}},
	    {"an open that failed, then dlerror, which gives its reason",
	     {"open:" + missing, "error"},
	     {"zelk-trace: opening " + missing, "zelk-trace: tried " + missing + ": " + dlerror_text(build().dlerror_of, "now", missing, root),
	      ends}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(trace.c_str());
		Launch plain = launch_in_root(program, c.steps);
		Outcome without = run(plain);
		std::vector<std::string> args = {"-o", trace, program};
		args.insert(args.end(), c.steps.begin(), c.steps.end());
		Outcome with = run(with_tool(plain, tool, args));
		EXPECT_EQ(without.status, 0) << without.err;
		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(with.out, without.out);
		EXPECT_EQ(with.err, without.err);
		std::vector<std::string> expected = {first_line(program), note};
		expected.insert(expected.end(), c.lines.begin(), c.lines.end());
		std::vector<std::string> lines = read_lines(trace);
		if (!lines.empty())
			lines.back() = lines.back().substr(0, lines.back().rfind(", "));
		EXPECT_EQ(lines, expected);
	}
}

// The tracing library must be one the dynamic linker loads as an audit
// module of the loader's processor; where it is not, the dynamic linker
// would pass over it and the loader would run untraced.  A blank or a tab
// in its path is carried by LD_AUDIT; a colon is not.
TEST_P(TraceRefusalTest, TracingLibraryThatCannotBeLoadedIsRefused)
{
	if (geteuid() == 0)
		use_public_root();
	std::string loader = place_marked_loader("bin/" + std::string(build().name));
	std::string reporting_library;
	std::string reporting = place_reporting_loader("ok/bin/" + std::string(build().name), &reporting_library);
	make_dirs(at("out"));
	chmod(at("out").c_str(), 0777);
	std::string trace = at("out/trace.txt");
	enum Change { NONE, MISSING, EMPTY, DIRECTORY, FIFO, OTHER_PROCESSOR, UNREADABLE, NOEXEC };
	struct Case {
		const char *what;
		std::string top;  // below the carrier directory
		Change change;
		std::string problem;  // "": traced as the plain start
		bool as_nobody = false;
	};
	// A top whose tracing library's path is exactly bytes long.
	auto padded_top = [&](size_t bytes) {
		std::string tail = "/" + tracing_library_below_top(build());
		return std::string(bytes - carrier_dir().size() - 1 - tail.size(), 'l');
	};
	std::vector<Case> cases = {
	    {"missing", "missing", MISSING, "No such file or directory"},
	    {"an empty file", "empty", EMPTY, "not an " + processor_name() + " shared library"},
	    {"a directory", "directory", DIRECTORY, "Is a directory"},
	    {"a FIFO", "fifo", FIFO, "not an " + processor_name() + " shared library"},
	    {"the other processor's build", "other", OTHER_PROCESSOR,
	     "not an " + processor_name() + " shared library"},
	    {"under a path with a colon", "with:colon", NONE, "its path holds a colon, which LD_AUDIT cannot carry"},
	    {"under a path with a dynamic string token", "with$LIB", NONE,
	     "its path holds a '$', which the dynamic linker would take for a token"},
	    {"under a path of 254 bytes, the most LD_AUDIT carries", padded_top(254), NONE, ""},
	    {"under a path of 255 bytes", padded_top(255), NONE,
	     "its path is longer than the 254 bytes LD_AUDIT carries"},
	    {"under a path with a blank", "with blank", NONE, ""},
	    {"under a path with a tab", "with\ttab", NONE, ""},
	    {"on a noexec mount", "noexec", NOEXEC, "on a noexec mount, from which nothing can be loaded"},
	};
	RowsNotRun not_run;
	if (geteuid() == 0)
		cases.push_back({"unreadable to the caller (mode 000, uid 65534)", "unreadable", UNREADABLE,
				 "Permission denied", true});
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string tool = place_trace_tool(c.top);
		std::string real_library = tool_library(c.top);
		if (c.change != NONE && c.change != NOEXEC)
			unlink(real_library.c_str());
		if (c.change == EMPTY)
			std::ofstream(real_library).close();
		if (c.change == DIRECTORY)
			make_dirs(real_library);
		if (c.change == FIFO) {
			ASSERT_EQ(mkfifo(real_library.c_str(), 0644), 0);
		}
		if (c.change == OTHER_PROCESSOR)
			copy_file(other_processor(build()).trace_library, real_library);
		if (c.change == UNREADABLE) {
			copy_file(build().trace_library, real_library);
			chmod(real_library.c_str(), 0);
		}
		Launch launch;
		launch.cwd = root;
		launch.as_nobody = c.as_nobody;
		// Opening a FIFO to read it waits for a writer.
		launch.time_limit = 5;
		if (c.change == NOEXEC) {
			std::string dir = parent_of(real_library);
			launch.bind_mounts = {{dir, dir}};
			launch.noexec_binds = true;
			Outcome outcome = run(with_tool(launch, tool, {loader}));
			if (!not_run_here(not_run, c.what, outcome))
				expect_refused(outcome, "zelk-trace: " + loader + ": no tracing library for " +
							    processor_name() + ": " + tool_library_as_named(c.top) + ": " +
							    c.problem);
		} else if (c.change == NONE && !c.problem.empty()) {
			expect_refused(run(with_tool(launch, tool, {loader})),
				       "zelk-trace: " + real_library + ": " + c.problem);
		} else if (!c.problem.empty()) {
			expect_refused(run(with_tool(launch, tool, {loader})),
				       "zelk-trace: " + loader + ": no tracing library for " + processor_name() +
					   ": " + tool_library_as_named(c.top) + ": " + c.problem);
		} else {
			Launch plain = launch;
			plain.program = reporting;
			plain.argv = {reporting, "x"};
			expect_as_plain(plain, with_tool(launch, tool, {"-o", trace, reporting, "x"}), trace,
					reporting_library, reporting);
		}
	}
	skip_if_rows_not_run(not_run);
}

// A trace that cannot be written is one line with the loader not started.
// The trace is never written over an ELF file, nor made as a file named as
// the runtime is, whatever name, link or search path leads there: the
// file is left as it was, or not made.
TEST_P(TraceRefusalTest, TraceFileThatCannotBeWrittenIsRefused)
{
	std::string tool = place_trace_tool();
	std::string loader = place_marked_loader("bin/" + std::string(build().name));
	std::string library = tool_library();
	make_dirs(at("dir"));
	ASSERT_EQ(link(loader.c_str(), at("hard-link").c_str()), 0);
	make_symlink(library, at("library-link"));
	const std::string is_elf = "is an ELF file, a program or library, which the trace would overwrite";
	const std::string is_named = "is named ruvex.so, as a runtime is, which a start could load";
	const std::string other_library = tool_library_of(other_processor(build()));
	// The other processor's loader beside the loader, and the runtime the
	// loader opens first: the start would find the trace in their place.
	const Build &other = other_processor(build());
	const std::string other_loader = at("bin/" + std::string(other.name));
	copy_file(other.loader, other_loader);
	const std::string location = at("bin/" + install_relative_path(build()));
	// A runtime along ZELKDLLPATH, and an ELF file by a name of its own.
	const std::string on_path = at("path/ruvex.so");
	place(build().report_entry, "path/ruvex.so");
	place(build().report_entry, "elsewhere/plugin.so");
	make_symlink(on_path, at("link-to-path-runtime"));
	// Links that lead, dangling, to where a runtime is looked for.
	make_symlink(location, at("dangling-to-location"));
	make_symlink("chain-2", at("chain-1"));
	make_symlink("path/../none/ruvex.so", at("chain-2"));
	make_dirs(at("none"));
	// A file that is no program, by the runtime's name and another beside
	// it: the name its directory gives for the runtime's.
	make_dirs(at("text"));
	write_bytes(at("text/" ZELK_RUNTIME_FILE), "not a program\n", 0644);
	ASSERT_EQ(link(at("text/" ZELK_RUNTIME_FILE).c_str(), at("text/notes.txt").c_str()), 0);
	const std::vector<std::string> kept = {loader, other_loader, library, other_library, on_path,
					       at("elsewhere/plugin.so"), at("text/" ZELK_RUNTIME_FILE)};
	std::vector<std::string> bytes;
	for (const std::string &file : kept)
		bytes.push_back(read_file(file));
	struct Case {
		const char *what;
		std::string file;
		std::string problem;
		std::string cwd;
		unsigned file_size_limit = 0;  // bytes, set by start_with; 0: none
		bool location_placed = true;  // the runtime lies where the loader looks first
		const char *state = "";       // start_with's, for zelk-trace; "": none
		std::string state_file = "";  // ZELK_TEST_STDOUT, for stdout_on
	} cases[] = {
	    {"the other processor's loader beside the loader", other_loader, is_elf, root},
	    {"the runtime the loader opens first", location, is_named, root},
	    {"where the loader looks for its runtime first, no runtime there yet", location, is_named, root, 0, false},
	    {"a dangling link to where the loader looks first", at("dangling-to-location"), is_named, root, 0, false},
	    {"a chain of relative links, dangling, to a runtime's name", at("chain-1"), is_named, root},
	    {"the runtime ZELKDLLPATH leads to", on_path, is_named, root},
	    {"a link to the runtime ZELKDLLPATH leads to", at("link-to-path-runtime"), is_named, root},
	    {"an ELF file by a name of its own", at("elsewhere/plugin.so"), is_elf, root},
	    {"a full device", "/dev/full", "No space left on device", root},
	    // Room for the refusal on standard error, not for the first line.
	    {"a file at the caller's file size limit", "t", "File too large", root, 35},
	    {"in a missing directory", at("none-such/trace.txt"), "No such file or directory", root},
	    {"a directory", at("dir"), "Is a directory", root},
	    {"the loader itself", loader, is_elf, root},
	    {"the loader by another name, relative", "./" + std::string(build().name), is_elf, at("bin")},
	    {"a hard link to the loader", at("hard-link"), is_elf, root},
	    {"the tracing library", library, is_elf, root},
	    {"a symbolic link to the tracing library", at("library-link"), is_elf, root},
	    {"the other processor's tracing library", other_library, is_elf, root},
	    // As the name in another case is, in a directory that folds case.
	    {"a hard link beside the runtime's name", at("text/notes.txt"), is_named, root},
	    // The second look at the file, to read it, finds no descriptor.
	    {"the loader, one descriptor left free", loader,
	     "cannot be read to tell whether a start could load it: Too many open files", root, 0, true, "one_free"},
	    // Shared, not opened anew, and written into all the same.
	    {"standard output, open to read and write on the loader", "/dev/stdout", is_elf, root, 0, true,
	     "stdout_on", loader},
	    {"standard output, open on the runtime ZELKDLLPATH leads to", "/dev/stdout", is_named, root, 0, true,
	     "stdout_on", on_path},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(location.c_str());
		if (c.location_placed)
			place(build().report_entry, "bin/" + install_relative_path(build()));
		else
			make_dirs(parent_of(location));
		Launch launch;
		launch.cwd = c.cwd;
		launch = with_tool(launch, tool, {"-o", c.file, loader});
		launch.env = {"ZELKDLLPATH=" + at("path")};
		if (c.file_size_limit != 0) {
			launch.argv.insert(launch.argv.begin(), {"start_with", "fsize"});
			launch.program = ZELK_START_WITH;
			launch.env.push_back("ZELK_TEST_FSIZE=" + std::to_string(c.file_size_limit));
		}
		if (*c.state != '\0') {
			launch.argv.insert(launch.argv.begin(), {"start_with", c.state});
			launch.program = ZELK_START_WITH;
			launch.env.push_back("ZELK_TEST_STDOUT=" + c.state_file);
		}
		expect_refused(run(launch), "zelk-trace: " + c.file + ": " + c.problem);
		// Left as it was, and nothing made where a runtime is looked for.
		for (size_t i = 0; i < kept.size(); i++)
			EXPECT_EQ(read_file(kept[i]), bytes[i]) << kept[i];
		EXPECT_EQ(access(location.c_str(), F_OK) == 0, c.location_placed);
		EXPECT_NE(access(at("none/ruvex.so").c_str(), F_OK), 0);
	}
}

// A trace file the caller may not read cannot be told from a program or
// library, which another user's start (root's, which reads any file) may
// load: it is refused and left as it was, unless it is too short to be
// one.  Run as uid 65534 where the tests run as root.
TEST_P(TraceRefusalTest, TraceFileTheCallerMayNotReadIsRefusedUnlessEmpty)
{
	const bool as_root = geteuid() == 0;
	if (as_root)
		use_public_root();
	std::string tool = place_trace_tool();
	std::string loader = at("bin/" + std::string(build().name));
	copy_file(build().loader, loader);
	chmod(loader.c_str(), 0755);
	// Writable, not readable, by the caller: world-writable for uid
	// 65534, the owner's write bit alone for the owner.
	const mode_t write_only = as_root ? 0222 : 0200;
	struct Case {
		const char *what;
		std::string file;
		std::string bytes;
		bool refused;
	} cases[] = {
	    {"a program", at("out/program"), read_file(build().loader), true},
	    {"text", at("out/text"), "some text\n", true},
	    {"an empty file", at("out/empty"), "", false},
	};
	make_dirs(at("out"));
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		write_bytes(c.file, c.bytes, write_only);
		Launch launch;
		launch.cwd = root;
		launch.as_nobody = as_root;
		Outcome outcome = run(with_tool(launch, tool, {"-o", c.file, loader}));
		chmod(c.file.c_str(), 0644);
		if (c.refused) {
			expect_refused(outcome, "zelk-trace: " + c.file +
						    ": cannot be read to tell whether a start could load it: Permission denied");
			EXPECT_EQ(read_file(c.file), c.bytes);
		} else {
			std::vector<std::string> lines = read_lines(c.file);
			EXPECT_EQ(lines.empty() ? "<no trace>" : lines.front(), first_line(loader));
		}
	}
}

// What no start loads is written as any trace file is: a file of text
// emptied first, and a new file made through a dangling link or beside the
// loader under the other loader's name.
TEST_P(TraceRefusalTest, TraceFileThatNoStartLoadsIsWritten)
{
	std::string tool = place_trace_tool();
	std::string library;
	std::string loader = place_reporting_loader("bin/" + std::string(build().name), &library);
	const std::string other_loader = at("bin/" + std::string(other_processor(build()).name));
	make_dirs(at("out"));
	make_symlink(at("out/made.txt"), at("dangling"));
	struct Case {
		const char *what;
		std::string file;    // as -o names it
		std::string written;  // the file the trace is in
		std::string before;   // its bytes before, or "<none>"
	} cases[] = {
	    {"a file of text", at("out/old.txt"), at("out/old.txt"), std::string(4096, 'x') + "\n"},
	    {"a file of three bytes of ELF's four", at("out/short"), at("out/short"), "\177EL"},
	    {"a new file through a dangling link", at("dangling"), at("out/made.txt"), "<none>"},
	    {"the other processor's loader's name, no file there", other_loader, other_loader, "<none>"},
	    // Which names a search looks for, zelk-trace cannot know.
	    {"a new file named as a library's soname", at("out/libc.so.6"), at("out/libc.so.6"), "<none>"},
	};
	Launch plain = launch_in_root(loader, {"x"});
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(c.written.c_str());
		if (c.before != "<none>")
			write_bytes(c.written, c.before, 0644);
		Outcome without = run(plain);
		Outcome with = run(with_tool(plain, tool, {"-o", c.file, loader, "x"}));
		EXPECT_EQ(loaded_library(without), library);
		EXPECT_EQ(with.status, without.status);
		EXPECT_EQ(with.out, without.out);
		EXPECT_EQ(with.err, without.err);
		std::vector<std::string> lines = read_lines(c.written);
		EXPECT_EQ(lines.empty() ? "<no trace>" : lines.front(), first_line(loader));
		// The trace alone: nothing of what was there before is left.
		for (const std::string &line : lines)
			EXPECT_EQ(line.rfind("zelk-trace: ", 0), 0u) << line;
		EXPECT_EQ(read_file(c.written).back(), '\n');
	}
}

// At the top of the file system the places the loader looks first (in "/"
// the install-relative path beside "/", and in "/loader" the build-tree
// candidate under "/") are spared by the runtime's name, whatever the
// current directory, which here is another.
TEST_P(TraceRefusalTest, LocationAtTheTopOfTheFileSystemIsSpared)
{
	std::string new_root = at("root");
	place_system_root(new_root, {"/", "/loader"});
	const std::string tree_candidate = "/" ZELK_BUILD_TREE_RUNTIME_DIR "/" ZELK_RUNTIME_FILE;
	copy_file(build().report_entry, new_root + tree_candidate);
	const std::string is_location = "is named " ZELK_RUNTIME_FILE ", as a runtime is, which a start could load";
	struct Case {
		const char *what;
		std::string loader;
		std::string file;  // as given to -o
	} cases[] = {
	    {"a loader in /", "/" + std::string(build().name), "/" + install_relative_path(build())},
	    {"a loader in /loader", "/loader/" + std::string(build().name), tree_candidate},
	};
	RowsNotRun not_run;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Launch launch;
		launch.cwd = "/trace";
		launch.new_root = new_root;
		Outcome outcome = run(with_tool(launch, "/trace/bin/zelk-trace", {"-o", c.file, c.loader}));
		if (not_run_here(not_run, c.what, outcome))
			continue;
		expect_refused(outcome, "zelk-trace: " + c.file + ": " + is_location);
		EXPECT_EQ(read_file(new_root + tree_candidate), read_file(build().report_entry));
	}
	remove_tree(new_root);
	skip_if_rows_not_run(not_run);
}

// An environment that zelk-trace itself could still be started with, but
// that the loader, given also the entry lent to LD_AUDIT and its longer
// path, could not: the exec's failure is the one line.
TEST_P(TraceRefusalTest, LoaderExecThatFailsIsOneLine)
{
	std::string tool = place_trace_tool();
	// A long directory makes the loader's start larger than the tool's.
	std::string dir = make_deep_dir(root, 12);
	ASSERT_LT(dir.size() + 16, static_cast<size_t>(PATH_MAX));
	std::string name = build().name;
	copy_file(build().loader, dir + "/" + name);
	copy_file(build().mark_opened, dir + "/" + install_relative_path(build()));
	marks.push_back(dir + "/" + install_relative_path(build()) + ".opened");

	// The largest environment the tool starts with, by bisection.
	auto launch_of = [&](size_t size) {
		Launch launch = with_tool(Launch(), tool, {name});
		launch.argv[0] = "t";
		launch.env = {"A=1", "PATH=" + dir};
		for (size_t left = size; left > 0;) {
			size_t chunk = std::min<size_t>(left, 100000);
			launch.env.push_back("F" + std::to_string(launch.env.size()) + "=" + std::string(chunk, 'x'));
			left -= chunk;
		}
		return launch;
	};
	auto tool_starts = [&](size_t size) {
		try {
			run(launch_of(size));
			return true;
		} catch (const std::runtime_error &) {  // the harness's own exec failed
			return false;
		}
	};
	size_t low = 0, high = 16 << 20;
	ASSERT_TRUE(tool_starts(low));
	ASSERT_FALSE(tool_starts(high));
	while (high - low > 1) {
		size_t middle = low + (high - low) / 2;
		(tool_starts(middle) ? low : high) = middle;
	}
	for (const std::string &mark : marks)
		unlink(mark.c_str());
	expect_refused(run(launch_of(low)), "zelk-trace: " + dir + "/" + name + ": Argument list too long");
}

// Starts the plain loader and zelk-trace may not tell apart.
// The trace's descriptor is looked for below 1024, or below a lower limit:
// where all of those are taken, the refusal says so, even with free
// descriptors above.
TEST_P(TraceRefusalTest, NoFreeDescriptorWhereTheTraceLooksIsRefused)
{
	std::string tool = place_trace_tool();
	std::string loader = place_marked_loader("bin/" + std::string(build().name));
	struct Case {
		const char *what;
		unsigned long open_files;
		std::string problem;
	} cases[] = {
	    {"all below 1024 taken, the limit 1100", 1100, "no descriptor below 1024 is free for the trace"},
	};
	RowsNotRun not_run;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct rlimit limit;
		if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < c.open_files) {
			note_not_run(not_run, c.what, "the hard descriptor limit is lower");
			continue;
		}
		Launch launch = with_tool(launch_in_root(loader, {}), tool, {loader});
		launch.argv.insert(launch.argv.begin(), {"start_with", "fill_low"});
		launch.program = ZELK_START_WITH;
		launch.open_files = c.open_files;
		expect_refused(run(launch), "zelk-trace: " + c.problem);
	}
	skip_if_rows_not_run(not_run);
}

TEST_P(TraceRefusalTest, LowDescriptorLimitIsTraced)
{
	std::string tool = place_trace_tool();
	std::string library;
	std::string loader = place_reporting_loader("bin/" + std::string(build().name), &library);
	std::string trace = at("trace.txt");
	for (unsigned long limit : {64ul, 16ul}) {
		SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
		Launch plain = launch_in_root(loader, {"x"});
		plain.open_files = limit;
		expect_as_plain(plain, with_tool(plain, tool, {"-o", trace, loader, "x"}), trace, library, loader);
	}
}

// Privileges as the kernel grants them at exec: where it starts the loader
// in secure-execution mode the dynamic linker loads no audit module, so
// zelk-trace refuses; where it does not (a nosuid mount, no new privileges,
// capabilities that raise nothing, root starting its own copy), the start
// is traced and equals the plain one, which is not a secure one.
TEST_P(TraceRefusalTest, PrivilegedStartsAreRefusedAsTheKernelDecides)
{
	std::string why = use_privileged_root();
	if (!why.empty())
		GTEST_SKIP() << why;
	std::string tool = place_trace_tool();
	const char *setpriv = "/usr/bin/setpriv";
	enum Caller { ROOT, NOBODY, EGID_NOBODY, EUID_NOBODY };
	struct Case {
		const char *what;
		uid_t uid;
		gid_t gid;
		mode_t mode;
		const char *capabilities = nullptr;  // for setcap, "v3:ROOTID" for a raw attribute
		Caller caller;
		std::string refusal;  // the privilege named, or "" if traced
		bool nosuid = false;
		bool no_new_privs = false;
		// Whether the start is privileged differs between kernels: newer
		// ones count a change of the effective id.  zelk-trace refuses
		// where any would start it with privileges.
		bool by_kernel = false;
	};
	std::vector<Case> cases = {
	    {.what = "setuid to another user, by root", .uid = nobody, .gid = nobody, .mode = 04755,
	     .caller = ROOT, .refusal = "setuid"},
	    {.what = "setuid root, by uid 65534", .uid = 0, .gid = 0, .mode = 04755, .caller = NOBODY,
	     .refusal = "setuid"},
	    {.what = "setgid to another group, by root", .uid = 0, .gid = nobody, .mode = 02755,
	     .caller = ROOT, .refusal = "setgid"},
	    {.what = "setgid root, by uid 65534", .uid = 0, .gid = 0, .mode = 02755, .caller = NOBODY,
	     .refusal = "setgid"},
	    {.what = "setgid to the caller's effective group, not its real one", .uid = 0, .gid = nobody,
	     .mode = 02755, .caller = EGID_NOBODY, .refusal = "setgid"},
	    {.what = "file capabilities that grant, by uid 65534", .uid = 0, .gid = 0, .mode = 0755,
	     .capabilities = "cap_net_raw=ep", .caller = NOBODY, .refusal = "file capabilities"},
	    {.what = "file capabilities that grant a permitted one only, by uid 65534", .uid = 0, .gid = 0,
	     .mode = 0755, .capabilities = "cap_net_raw=p", .caller = NOBODY, .refusal = "file capabilities"},
	    {.what = "a caller whose effective group is not its real one", .uid = 0, .gid = 0, .mode = 0755,
	     .caller = EGID_NOBODY, .refusal = "the caller's effective group is not its real one"},
	    {.what = "a caller whose effective user is not its real one", .uid = 0, .gid = 0, .mode = 0755,
	     .caller = EUID_NOBODY, .refusal = "the caller's effective user is not its real one"},
	    {.what = "setuid to the caller's real user, its effective one another", .uid = 0, .gid = 0,
	     .mode = 04755, .caller = EUID_NOBODY, .refusal = "setuid", .by_kernel = true},
	    {.what = "setgid to the caller's real group, its effective one another", .uid = 0, .gid = 0,
	     .mode = 02755, .caller = EGID_NOBODY, .refusal = "setgid", .by_kernel = true},
	    {.what = "setuid and setgid to the caller itself, by uid 65534", .uid = nobody, .gid = nobody,
	     .mode = 06755, .caller = NOBODY, .refusal = ""},
	    {.what = "setuid root on a nosuid mount, by uid 65534", .uid = 0, .gid = 0, .mode = 04755,
	     .caller = NOBODY, .refusal = "", .nosuid = true},
	    {.what = "setgid root on a nosuid mount, by uid 65534", .uid = 0, .gid = 0, .mode = 02755,
	     .caller = NOBODY, .refusal = "", .nosuid = true},
	    {.what = "file capabilities on a nosuid mount, by uid 65534", .uid = 0, .gid = 0, .mode = 0755,
	     .capabilities = "cap_net_raw=ep", .caller = NOBODY, .refusal = "", .nosuid = true},
	    {.what = "setuid root under no new privileges, by uid 65534", .uid = 0, .gid = 0, .mode = 04755,
	     .caller = NOBODY, .refusal = "", .no_new_privs = true},
	    {.what = "setgid root under no new privileges, by uid 65534", .uid = 0, .gid = 0, .mode = 02755,
	     .caller = NOBODY, .refusal = "", .no_new_privs = true},
	    {.what = "setgid bit without group execute, by uid 65534", .uid = 0, .gid = 0, .mode = 02745,
	     .caller = NOBODY, .refusal = ""},
	    {.what = "file capabilities that grant nothing (inheritable only), by uid 65534", .uid = 0,
	     .gid = 0, .mode = 0755, .capabilities = "cap_net_raw=i", .caller = NOBODY, .refusal = ""},
	    {.what = "file capabilities for another user namespace's root (revision 3), by uid 65534",
	     .uid = 0, .gid = 0, .mode = 0755, .capabilities = "v3:1000", .caller = NOBODY, .refusal = ""},
	    {.what = "root's own setuid-root copy", .uid = 0, .gid = 0, .mode = 04755, .caller = ROOT,
	     .refusal = ""},
	    {.what = "root's own setgid-root copy", .uid = 0, .gid = 0, .mode = 02755, .caller = ROOT,
	     .refusal = ""},
	    {.what = "root's own copy with file capabilities", .uid = 0, .gid = 0, .mode = 0755,
	     .capabilities = "cap_net_raw=ep", .caller = ROOT, .refusal = ""},
	};
	make_dirs(at("out"));
	chmod(at("out").c_str(), 0777);
	std::string trace = at("out/trace.txt");
	RowsNotRun not_run;
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string dir = "case" + std::to_string(n++);
		bool raw = c.capabilities != nullptr && strncmp(c.capabilities, "v3:", 3) == 0;
		if (c.capabilities != nullptr && !raw && std::string(ZELK_SETCAP).empty()) {
			note_not_run(not_run, c.what, "setcap is not installed (libcap2-bin)");
			continue;
		}
		if (c.caller >= EGID_NOBODY && access(setpriv, X_OK) != 0) {
			note_not_run(not_run, c.what, std::string("no ") + setpriv + " (util-linux)");
			continue;
		}
		// The location's library reports, and leaves a mark if opened.
		std::string loader = place_marked_loader(dir + "/bin/" + build().name);
		std::string library = marks.back().substr(0, marks.back().size() - strlen(".opened"));
		ASSERT_EQ(chown(loader.c_str(), c.uid, c.gid), 0);
		ASSERT_EQ(chmod(loader.c_str(), c.mode), 0);
		if (raw) {
			// As a user namespace's setcap writes it: the kernel honours it
			// only where ROOTID is root.
			uint32_t v3[6] = {VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE, 1u << CAP_NET_RAW, 0, 0, 0,
					  static_cast<uint32_t>(atoi(c.capabilities + 3))};
			ASSERT_EQ(setxattr(loader.c_str(), "security.capability", v3, sizeof v3, 0), 0)
			    << strerror(errno);
		} else if (c.capabilities != nullptr) {
			Outcome set = set_file_capabilities(loader, c.capabilities);
			ASSERT_EQ(set.status, 0) << set.err;
		}
		Launch plain;
		plain.cwd = root;
		plain.as_nobody = c.caller == NOBODY;
		plain.no_new_privs = c.no_new_privs;
		if (c.nosuid) {
			plain.bind_mounts = {{at(dir), at(dir)}};
			plain.nosuid_binds = true;
		}
		plain.program = loader;
		plain.argv = {loader, "x"};
		Launch traced = with_tool(plain, tool, {"-o", trace, loader, "x"});
		for (Launch *launch : {&plain, &traced}) {
			if (c.caller < EGID_NOBODY)
				continue;
			launch->argv.insert(launch->argv.begin(),
					    {"setpriv", c.caller == EGID_NOBODY ? "--egid=65534" : "--euid=65534",
					     "--clear-groups", "--", launch->program});
			launch->argv.erase(launch->argv.begin() + 5);
			launch->program = setpriv;
		}
		// The kernel's own decision, as the runtime sees it.
		Outcome probe = run(plain);
		if (not_run_here(not_run, c.what, probe))
			continue;
		std::string secure = report_value(parse_report(probe.out), "secure");
		if (!c.by_kernel) {
			EXPECT_EQ(secure, c.refusal.empty() ? "0" : "1");
		}
		for (const std::string &mark : marks)
			unlink(mark.c_str());
		if (secure == "1" || c.by_kernel) {
			expect_refused(run(traced), "zelk-trace: " + loader + ": starts with privileges (" +
							c.refusal + "), where nothing can be preloaded");
		} else {
			expect_as_plain(plain, traced, trace, library, loader);
			for (const std::string &mark : marks)
				unlink(mark.c_str());
		}
	}
	skip_if_rows_not_run(not_run);
}

// The dynamic linker loads at most 16 LD_AUDIT lists, and only as many
// audit modules as the link-map namespaces that glibc.rtld.nns leaves
// (16 less it, 4 unless set); past either it ends the start with its own
// error.  zelk-trace counts the caller's entries and names as it does, and
// reads GLIBC_TUNABLES as it does (each entry in turn, the last valid value
// of 1 to 16, in any C base), so it refuses exactly the starts that would
// fail and traces the rest.
TEST_P(TraceRefusalTest, StartWithNoRoomForTheTracingLibraryIsRefused)
{
	std::string tool = place_trace_tool();
	std::string marked = place_marked_loader("bin/" + std::string(build().name));
	std::string library;
	std::string reporting = place_reporting_loader("ok/bin/" + std::string(build().name), &library);
	std::string trace = at("trace.txt");
	// A caller's audit module that loads without a word, for both
	// processors: the 64-bit zelk-trace loads it too.
	const std::string module =
	    for_each_processor("LD_AUDIT", "auditor", &Build::audit_bindings, "audit_bindings.so")
		.substr(std::string("LD_AUDIT=").size());
	auto modules = [&](int n) {
		std::string list = "LD_AUDIT=";
		for (int i = 0; i < n; i++)
			list += (i > 0 ? ":" : "") + module;
		return list;
	};
	auto entries = [](int n) { return std::vector<std::string>(static_cast<size_t>(n), "LD_AUDIT=:"); };
	auto no_room = [&](unsigned supported, unsigned nns, unsigned named) {
		return "zelk-trace: " + marked + ": no audit module is left for the trace: the dynamic linker supports " +
		       std::to_string(supported) + " audit modules with glibc.rtld.nns=" + std::to_string(nns) +
		       ", and the caller's LD_AUDIT names " + std::to_string(named);
	};
	const std::string no_list = "zelk-trace: " + marked +
				    ": no audit module is left for the trace: the dynamic linker takes at most 16 "
				    "LD_AUDIT entries, and the caller's environment holds 16";
	// A program that names an audit module of its own: the dynamic linker
	// counts it too.
	const std::string audited = at("bin/audited");
	copy_file(build().audited_program, audited);
	const std::string own_room = "zelk-trace: " + audited +
				     ": no audit module is left for the trace: the dynamic linker supports 1 audit "
				     "modules with glibc.rtld.nns=15, and the caller's LD_AUDIT names 0 and the program itself 1";
	const std::string empty_audited = at("bin/empty-audited");
	copy_file(build().empty_audit_program, empty_audited);
	const std::string own_list = "zelk-trace: " + audited +
				     ": no audit module is left for the trace: the dynamic linker takes at most 16 "
				     "LD_AUDIT entries, and the caller's environment holds 15 and the program itself 1";
	struct Case {
		const char *what;
		std::vector<std::string> env;
		std::string refusal;  // "" when traced as the plain start
		std::string program = "";  // refused, when not the marked loader
	};
	std::vector<Case> cases = {
	    {"glibc.rtld.nns=15 and a program that names its own audit module",
	     {"GLIBC_TUNABLES=glibc.rtld.nns=15"}, own_room, audited},
	    {"15 LD_AUDIT entries and a program that names its own audit module", entries(15), own_list, audited},
	    {"15 LD_AUDIT entries and a program whose own audit list is empty", entries(15), "", empty_audited},
	    {"glibc.rtld.nns=16, the most glibc takes", {"GLIBC_TUNABLES=glibc.rtld.nns=16"}, no_room(0, 16, 0)},
	    {"glibc.rtld.nns=15 and one module of the caller's",
	     {"GLIBC_TUNABLES=glibc.rtld.nns=15", modules(1)}, no_room(1, 15, 1)},
	    {"glibc.rtld.nns=15 alone", {"GLIBC_TUNABLES=glibc.rtld.nns=15"}, ""},
	    {"in hexadecimal, after another tunable",
	     {"GLIBC_TUNABLES=glibc.malloc.check=0:glibc.rtld.nns=0x10"}, no_room(0, 16, 0)},
	    {"in octal", {"GLIBC_TUNABLES=glibc.rtld.nns=020"}, no_room(0, 16, 0)},
	    {"digits followed by others", {"GLIBC_TUNABLES=glibc.rtld.nns=16x"}, no_room(0, 16, 0)},
	    {"set twice in one entry, the last counting",
	     {"GLIBC_TUNABLES=glibc.rtld.nns=4:glibc.rtld.nns=16"}, no_room(0, 16, 0)},
	    {"set back by a later entry",
	     {"GLIBC_TUNABLES=glibc.rtld.nns=16", "GLIBC_TUNABLES=glibc.rtld.nns=4"}, ""},
	    {"kept by a later entry that does not set it",
	     {"GLIBC_TUNABLES=glibc.rtld.nns=16", "GLIBC_TUNABLES=glibc.malloc.check=0"}, no_room(0, 16, 0)},
	    {"kept by a later value out of range",
	     {"GLIBC_TUNABLES=glibc.rtld.nns=16:glibc.rtld.nns=17"}, no_room(0, 16, 0)},
	    {"17, out of range: the default", {"GLIBC_TUNABLES=glibc.rtld.nns=17"}, ""},
	    {"negative, out of range", {"GLIBC_TUNABLES=glibc.rtld.nns=-16"}, ""},
	    {"16 beyond 32 bits, out of range", {"GLIBC_TUNABLES=glibc.rtld.nns=4294967312"}, ""},
	    {"another tunable's name that ends alike", {"GLIBC_TUNABLES=glibc.rtld.nnsx=16"}, ""},
	    {"12 modules of the caller's, as many as the default leaves", {modules(12)}, no_room(12, 4, 12)},
	    {"11 modules of the caller's", {modules(11)}, ""},
	    {"16 LD_AUDIT entries of the caller's, naming nothing", entries(16), no_list},
	    {"15 LD_AUDIT entries of the caller's", entries(15), ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(trace.c_str());
		Launch launch;
		launch.cwd = root;
		launch.env = c.env;
		launch.env.push_back("A=1");
		if (!c.program.empty()) {
			// Started without the trace, it runs.
			Launch plain = launch;
			plain.program = c.program;
			plain.argv = {c.program};
			EXPECT_EQ(run(plain).status, 0);
		}
		if (!c.refusal.empty()) {
			expect_refused(run(with_tool(launch, tool, {"-o", trace, c.program.empty() ? marked : c.program})),
				       c.refusal);
			// Refused before the trace file is made.
			EXPECT_NE(access(trace.c_str(), F_OK), 0);
			continue;
		}
		if (!c.program.empty()) {
			// An empty list loads nothing, and takes no room: traced, it
			// runs as it does plain.
			Outcome traced = run(with_tool(launch, tool, {"-o", trace, c.program}));
			EXPECT_EQ(traced.status, 0) << traced.err;
			EXPECT_EQ(traced.err, "");
			EXPECT_EQ(read_lines(trace).at(0),
				  "zelk-trace: loader " + c.program + " (" + processor_name() + ")");
			continue;
		}
		Launch plain = launch;
		plain.program = reporting;
		plain.argv = {reporting, "x"};
		expect_as_plain(plain, with_tool(launch, tool, {"-o", trace, reporting, "x"}), trace, library,
				reporting);
	}
}

// The loader and the tracing library are checked once more just before the
// loader starts: one replaced after the first checks (here as zelk-trace
// hands the trace over) is refused, the loader not started, where the
// dynamic linker would otherwise run another loader or pass over the
// library and start the loader untraced.
TEST_P(TraceRefusalTest, FileReplacedAfterTheChecksIsRefused)
{
	std::string tool = place_trace_tool();
	std::string loader = place_marked_loader("bin/" + std::string(build().name));
	std::string library = tool_library();
	std::string trace = at("trace.txt");
	const std::string swapping = preload({tool_build().swap_file});
	const std::string changed = "changed while zelk-trace checked it";
	struct Case {
		const char *what;
		std::string replaced;
		std::string bytes;  // of the file put in its place
	};
	const std::vector<Case> cases = {
	    {"the tracing library, by an empty file", library, ""},
	    {"the tracing library, by a copy of itself", library, read_file(library)},
	    {"the loader, by a copy of itself", loader, read_file(loader)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct stat original;
		ASSERT_EQ(stat(c.replaced.c_str(), &original), 0);
		std::string saved = read_file(c.replaced);
		std::string replacement = c.replaced + ".new";
		write_bytes(replacement, c.bytes, original.st_mode & 07777);
		Launch launch;
		launch.cwd = root;
		launch.env = {swapping, "ZELK_TEST_SWAP_FROM=" + replacement, "ZELK_TEST_SWAP_TO=" + c.replaced};
		expect_refused(run(with_tool(launch, tool, {"-o", trace, loader})),
			       "zelk-trace: " + c.replaced + ": " + changed);
		EXPECT_NE(access(replacement.c_str(), F_OK), 0);
		write_bytes(c.replaced, saved, original.st_mode & 07777);
	}
}

// Every allocation zelk-trace makes, failing in turn: one line, status 2,
// the loader not started; never a signal.  Past the last one it starts the
// loader as the plain start would.
TEST_P(TraceRefusalTest, FailedAllocationIsOneLine)
{
	std::string tool = place_trace_tool();
	std::string loader = place_marked_loader("bin/" + std::string(build().name));
	std::string mark_library = marks.back().substr(0, marks.back().size() - 7);
	// The failing allocator of each processor, where $LIB leads each
	// process (the 64-bit tool, the loader of either processor).
	const std::string preload = for_each_processor("LD_PRELOAD", "fail", &Build::fail_alloc, "fail_alloc.so");
	std::string trace = at("trace.txt");
	struct Case {
		const char *what;
		std::string loader;  // as given
		std::string path;
	} cases[] = {
	    {"the loader by its path", loader, at("bin")},
	    {"the loader found on PATH", build().name, at("none") + ":" + at("bin")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unsigned n = 1;
		for (;; n++) {
			SCOPED_TRACE("malloc:" + std::to_string(n));
			Launch launch;
			launch.cwd = root;
			launch.env = {preload, "ZELK_TEST_FAIL_ALLOC=malloc:" + std::to_string(n), "PATH=" + c.path};
			unlink(trace.c_str());
			Outcome outcome = run(with_tool(launch, tool, {"-o", trace, c.loader, "x"}));
			if (outcome.status != 2 && n > 1) {
				// Past zelk-trace's allocations: the loader ran, traced.
				EXPECT_EQ(outcome.status, 0) << outcome.err;
				EXPECT_EQ(access((mark_library + ".opened").c_str(), F_OK), 0);
				EXPECT_EQ(read_lines(trace).empty() ? "" : read_lines(trace).front(),
					  first_line(loader));
				unlink((mark_library + ".opened").c_str());
				break;
			}
			expect_refused(outcome, "zelk-trace: Cannot allocate memory");
			if (n == 32 || HasFailure())
				break;
		}
		EXPECT_GT(n, 3u);
		EXPECT_LT(n, 32u);
	}

	// Its own directory cannot be found without realpath's allocation.
	Launch launch;
	launch.cwd = root;
	launch.env = {preload, "ZELK_TEST_FAIL_ALLOC=realpath"};
	expect_refused(run(with_tool(launch, tool, {loader})),
		       "zelk-trace: cannot find its own directory: Cannot allocate memory");
}

}  // namespace
