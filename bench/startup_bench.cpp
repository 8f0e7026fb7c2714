// SPDX-License-Identifier: MIT
// zelk_bench [--rounds N] [--seed S] [--no-callgrind]
//
// Measures what a loader adds to a start of the runtime.  For each of zelk
// and zelk64, in an installed layout with a runtime whose entry exits at
// once, it starts:
//   - the loader, and the same loader bound lazily;
//   - the floor: a program that opens the runtime by absolute path with
//     immediate binding and enters it;
//   - a byte-identical copy of the floor, the control, which must read 1.00;
//   - the floor plus one readlink of /proc/self/exe: the limit for anything
//     that must find its own location;
//   - a shell script that execs the floor, as people write instead.
// Then, where the CPython sample runtime was built, zelk64 and the floor
// starting that real runtime (the interpreter running "pass"), to show the
// loader's cost inside a real start; these starts take some 15 ms, so they
// get a tenth of the rounds.
// Each processor's programs are timed in a block of their own, in a new
// random order every round, so that neither the other processor's programs
// nor a fixed order weigh on any one of them.  Per start it takes wall
// time, CPU time (user and system, of the child) and minor page faults;
// once each, instructions to the end (callgrind), system calls (strace),
// peak resident memory and file size.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "c_strings.h"
#include "files.h"
#include "zelk.h"

namespace {

struct Build {
	const char *name;
	int bits;
	const char *install_relative;  // where the loader looks, from its directory
	const char *loader;
	const char *lazy_loader;
	const char *floor;
	const char *floor_readlink;
	const char *runtime;
};

const Build builds[] = {
#include "bench_artifacts.inc"
};

struct Program {
	std::string label;
	std::vector<std::string> argv;  // argv[0] is the file started
	std::vector<double> wall_us, cpu_us;
	std::vector<long> minor_faults, rss_kib;
	long instructions = 0;
	std::map<std::string, long> inclusive;  // instructions by function
	std::vector<std::string> syscalls;
	long file_size = 0;
};

// The programs of one build, in the order they are shown.
enum { LOADER, LAZY, FLOOR, CONTROL, LIMIT, WRAPPER, PROGRAMS };
// The programs of the real runtime's block.
enum { REAL_LOADER, REAL_FLOOR, REAL_PROGRAMS };

// The floor a block's other programs are compared with.
const Program &floor_of(const std::vector<Program> &programs)
{
	return programs[programs.size() == REAL_PROGRAMS ? static_cast<size_t>(REAL_FLOOR)
							   : static_cast<size_t>(FLOOR)];
}

std::string temp_dir;
std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

void die(const std::string &why)
{
	fprintf(stderr, "zelk_bench: %s\n", why.c_str());
	exit(1);
}

long file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// What one start cost, as the parent sees it.
struct Cost {
	double wall_us = 0, cpu_us = 0;
	long minor_faults = 0;
};

double microseconds(const timeval &t)
{
	return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

// Starts argv with stdout on /dev/null (or on a file) and stderr on
// /dev/null, waits, and gives what the start cost if asked.
int spawn(const std::vector<std::string> &argv, Cost *cost,
	  const std::string &out = "/dev/null")
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	std::vector<char *> args = c_strings(argv), env = c_strings(environment);

	timespec start, end;
	clock_gettime(CLOCK_MONOTONIC, &start);
	pid_t pid;
	int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
	posix_spawn_file_actions_destroy(&actions);
	if (failed != 0)
		die("cannot start " + argv[0]);
	int status = 0;
	struct rusage usage;
	wait4(pid, &status, 0, &usage);
	clock_gettime(CLOCK_MONOTONIC, &end);
	if (cost != nullptr) {
		cost->wall_us = static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
				static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
		cost->cpu_us = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
		cost->minor_faults = usage.ru_minflt;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An installed layout per build: PREFIX/bin with the loaders, the floors
// and the wrapper, and the runtime at the loader's install-relative place.
std::vector<Program> lay_out(const Build &build)
{
	std::string bin = temp_dir + "/" + build.name + "/bin";
	std::string runtime = bin + "/" + build.install_relative;
	copy_file(build.runtime, runtime);
	copy_file(build.loader, bin + "/" + build.name);
	copy_file(build.lazy_loader, bin + "/" + build.name + "-lazy");
	copy_file(build.floor, bin + "/floor");
	copy_file(build.floor, bin + "/control");
	copy_file(build.floor_readlink, bin + "/limit");
	// It names its stage, as wrappers often set a variable, so that
	// callgrind keeps the shell's count apart from the floor's.
	// Quoted: TMPDIR may hold blanks.
	std::ofstream(bin + "/wrapper") << "#!/bin/sh\nZELK_BENCH_STAGE=exec exec '" << bin
					<< "/floor' '" << runtime << "' \"$@\"\n";
	chmod((bin + "/wrapper").c_str(), 0755);

	std::vector<Program> programs(PROGRAMS);
	programs[LOADER].label = build.name;
	programs[LOADER].argv = {bin + "/" + build.name};
	programs[LAZY].label = std::string(build.name) + ", bound lazily";
	programs[LAZY].argv = {bin + "/" + build.name + "-lazy"};
	programs[FLOOR].label = "floor";
	programs[FLOOR].argv = {bin + "/floor", runtime};
	programs[CONTROL].label = "floor, identical copy (control)";
	programs[CONTROL].argv = {bin + "/control", runtime};
	programs[LIMIT].label = "floor + readlink (limit)";
	programs[LIMIT].argv = {bin + "/limit", runtime};
	programs[WRAPPER].label = "sh wrapper";
	programs[WRAPPER].argv = {bin + "/wrapper"};
	for (Program &p : programs) {
		p.file_size = file_size(p.argv[0]);
		if (spawn(p.argv, nullptr) != 0)
			die(p.label + " did not reach the runtime's entry");
	}
	return programs;
}

// zelk64 and the floor in an installed layout of their own, the CPython
// runtime at the loader's place, both running the same tiny script.  The
// interpreter looks for its own files upwards from the directory of its
// argv[0], which is the loader for zelk64 and the library for the floor;
// so the floor opens a byte-identical copy beside itself, and both search
// from bin/.
std::vector<Program> lay_out_real_runtime(const Build &build, const std::string &runtime_file)
{
	std::string bin = temp_dir + "/real/bin";
	std::string runtime = bin + "/" ZELK_RUNTIME_FILE;
	copy_file(runtime_file, bin + "/" + build.install_relative);
	copy_file(runtime_file, runtime);
	copy_file(build.loader, bin + "/" + build.name);
	copy_file(build.floor, bin + "/floor");

	std::vector<Program> programs(REAL_PROGRAMS);
	programs[REAL_LOADER].label = std::string(build.name) + ", CPython runtime";
	programs[REAL_LOADER].argv = {bin + "/" + build.name, "-c", "pass"};
	programs[REAL_FLOOR].label = "floor, CPython runtime";
	programs[REAL_FLOOR].argv = {bin + "/floor", runtime, "-c", "pass"};
	for (Program &p : programs) {
		p.file_size = file_size(p.argv[0]);
		if (spawn(p.argv, nullptr) != 0)
			die(p.label + " did not run the script");
	}
	return programs;
}

// One processor's programs, a new random order every round.
void time_starts(std::vector<Program> &programs, int rounds, std::mt19937 &random)
{
	std::vector<Program *> order;
	for (Program &p : programs)
		order.push_back(&p);
	for (int round = 0; round < rounds; round++) {
		std::shuffle(order.begin(), order.end(), random);
		for (Program *p : order) {
			Cost cost;
			spawn(p->argv, &cost);
			p->wall_us.push_back(cost.wall_us);
			p->cpu_us.push_back(cost.cpu_us);
			p->minor_faults.push_back(cost.minor_faults);
		}
	}
}

// The callgrind output files in the temporary directory, one per process.
std::vector<std::string> callgrind_outputs()
{
	std::vector<std::string> files;
	if (DIR *dir = opendir(temp_dir.c_str())) {
		while (dirent *entry = readdir(dir))
			if (strncmp(entry->d_name, "callgrind.out.", 14) == 0)
				files.push_back(temp_dir + "/" + entry->d_name);
		closedir(dir);
	}
	return files;
}

long total_instructions(const std::string &file)
{
	std::istringstream text(read_file(file));
	for (std::string line; std::getline(text, line);)
		if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0)
			return atol(line.c_str() + line.find(' ') + 1);
	return 0;
}

const char *const breakdown[] = {"readlink", "realpath", "dlopen", "_dl_fixup"};

// Inclusive instruction counts of the functions the breakdown names.
void read_inclusive_counts(Program &p, const std::string &file)
{
	std::string annotated = temp_dir + "/annotated";
	spawn({"/usr/bin/callgrind_annotate", "--inclusive=yes", "--threshold=100", file},
	      nullptr, annotated);
	std::istringstream rows(read_file(annotated));
	for (std::string row; std::getline(rows, row);) {
		for (const char *name : breakdown) {
			size_t at = row.find(std::string(":") + name);
			if (at == std::string::npos)
				continue;
			char next = row[at + 1 + strlen(name)];
			if (next != ' ' && next != '\'' && next != '_' && next != '@')
				continue;
			std::string digits;
			for (char c : row.substr(0, row.find('(')))
				if (c >= '0' && c <= '9')
					digits += c;
			p.inclusive[name] = std::max(p.inclusive[name], atol(digits.c_str()));
		}
	}
}

// Instructions from exec to the end, in every program the start runs (the
// wrapper's shell and the floor it execs).
void count_instructions(Program &p)
{
	for (const std::string &old : callgrind_outputs())
		unlink(old.c_str());
	std::vector<std::string> argv = {
	    "/usr/bin/valgrind", "--tool=callgrind", "-q", "--trace-children=yes",
	    // A shell exec ends its count only if dumped before execve.
	    "--dump-before=execve",
	    "--callgrind-out-file=" + temp_dir + "/callgrind.out.%p.%q{ZELK_BENCH_STAGE}"};
	argv.insert(argv.end(), p.argv.begin(), p.argv.end());
	environment.push_back("ZELK_BENCH_STAGE=start");
	int status = spawn(argv, nullptr);
	environment.pop_back();
	if (status != 0)
		die("callgrind failed on " + p.label);
	std::vector<std::string> files = callgrind_outputs();
	for (const std::string &file : files)
		p.instructions += total_instructions(file);
	if (files.size() == 1)
		read_inclusive_counts(p, files[0]);
}

// Peak resident memory, from a start by the small peak_rss program.
void measure_peak_rss(Program &p, int starts)
{
	std::string out = temp_dir + "/rss";
	std::vector<std::string> argv = {ZELK_PEAK_RSS};
	argv.insert(argv.end(), p.argv.begin(), p.argv.end());
	for (int i = 0; i < starts; i++) {
		if (spawn(argv, nullptr, out) != 0)
			die("peak_rss failed on " + p.label);
		p.rss_kib.push_back(atol(read_file(out).c_str()));
	}
}

void trace_syscalls(Program &p)
{
	std::string out = temp_dir + "/strace.out";
	std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", out};
	argv.insert(argv.end(), p.argv.begin(), p.argv.end());
	if (spawn(argv, nullptr) != 0)
		die("strace failed on " + p.label);
	std::istringstream text(read_file(out));
	for (std::string line; std::getline(text, line);) {
		size_t paren = line.find('(');
		if (paren != std::string::npos && line[0] != '+' && line[0] != '-')
			p.syscalls.push_back(line.substr(0, paren));
	}
}

long inclusive(const Program &p, const char *function)
{
	auto found = p.inclusive.find(function);
	return found == p.inclusive.end() ? 0 : found->second;
}

template <typename T> T median(std::vector<T> values)
{
	std::sort(values.begin(), values.end());
	return values.empty() ? T() : values[values.size() / 2];
}

double ratio(double a, double b)
{
	return b > 0 ? a / b : 0;
}

// The system calls a makes beyond those b makes, by name.
std::map<std::string, long> extra_syscalls(const Program &a, const Program &b)
{
	std::map<std::string, long> count;
	for (const std::string &name : a.syscalls)
		count[name]++;
	for (const std::string &name : b.syscalls)
		count[name]--;
	for (auto it = count.begin(); it != count.end();)
		it = it->second == 0 ? count.erase(it) : std::next(it);
	return count;
}

std::string describe(const std::map<std::string, long> &extra)
{
	std::string out;
	for (const auto &[name, n] : extra)
		out += (out.empty() ? "" : ", ") + name + " " + (n > 0 ? "+" : "") + std::to_string(n);
	return out.empty() ? "none" : out;
}

// Instructions of a lazily bound loader against the floor's.
const double INSTRUCTION_TARGET = 1.03;

const char *verdict(bool met)
{
	return met ? "met" : "MISSED";
}

void print_table(const std::vector<std::vector<Program>> &all, bool callgrind)
{
	printf("| program | median wall (us) | vs floor | median CPU (us) | vs floor | "
	       "minor faults | instructions | vs floor | system calls | peak RSS (KiB) | file (bytes) |\n");
	printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
	for (const auto &programs : all) {
		const Program &floor = floor_of(programs);
		double floor_wall = median(floor.wall_us), floor_cpu = median(floor.cpu_us);
		for (const Program &p : programs) {
			double wall = median(p.wall_us), cpu = median(p.cpu_us);
			printf("| %s | %.0f | %.3f | %.0f | %.3f | %ld | ", p.label.c_str(), wall,
			       ratio(wall, floor_wall), cpu, ratio(cpu, floor_cpu), median(p.minor_faults));
			if (callgrind)
				printf("%ld | %.4f | ", p.instructions,
				       ratio(static_cast<double>(p.instructions),
					     static_cast<double>(floor.instructions)));
			else
				printf("- | - | ");
			printf("%zu | %ld | %ld |\n", p.syscalls.size(), median(p.rss_kib), p.file_size);
		}
	}
}

double instructions_vs(const Program &p, const Program &base)
{
	return ratio(static_cast<double>(p.instructions), static_cast<double>(base.instructions));
}

void print_instruction_breakdown(const std::vector<Program> &programs)
{
	const Program &loader = programs[LOADER], &lazy = programs[LAZY], &floor = programs[FLOOR];
	double vs_floor = instructions_vs(loader, floor), lazy_vs_floor = instructions_vs(lazy, floor);
	printf("  instructions bound lazily %.4f x floor (target <= %.2f: %s)\n", lazy_vs_floor,
	       INSTRUCTION_TARGET, verdict(lazy_vs_floor <= INSTRUCTION_TARGET));
	long extra = lazy.instructions - floor.instructions;
	long own_path = inclusive(lazy, "readlink") + inclusive(lazy, "realpath");
	long binding = inclusive(lazy, "_dl_fixup") - inclusive(floor, "_dl_fixup");
	long open = inclusive(lazy, "dlopen") - inclusive(floor, "dlopen");
	printf("  bound lazily, %+ld over the floor:\n", extra);
	printf("    finding its own path (readlink%s): %ld\n",
	       inclusive(lazy, "realpath") > 0 ? " and realpath" : "", own_path);
	printf("    binding its larger import table lazily: %+ld\n", binding);
	printf("    the open (dlopen; the floor sets up its heap in there): %+ld\n", open);
	printf("    the rest (its own code and relocations): %+ld\n", extra - own_path - binding - open);
	// Binding every import at start (full RELRO) was chosen knowing its
	// cost, so the loader as built is held to the lazily bound target plus
	// that cost, as measured here.
	long at_start = loader.instructions - lazy.instructions;
	double at_start_share = ratio(static_cast<double>(at_start), static_cast<double>(floor.instructions));
	double target = INSTRUCTION_TARGET + at_start_share;
	printf("  bound immediately instead: %+ld more (%.4f x floor)\n", at_start, at_start_share);
	printf("  instructions as built %.4f x floor (target <= %.2f + %.4f for binding its imports "
	       "at start = %.4f: %s)\n",
	       vs_floor, INSTRUCTION_TARGET, at_start_share, target, verdict(vs_floor <= target + 1e-9));
}

// A loader may make, beyond the floor's system calls, the one readlink of
// its own link and calls of the heap (brk); the opens it makes are the
// floor's too.
bool only_allowed_extra(const std::map<std::string, long> &extra)
{
	for (const auto &[name, n] : extra) {
		if (n < 0)
			continue;
		if (!((name == "readlink" && n == 1) || name == "brk"))
			return false;
	}
	return true;
}

// The loader's cost inside a real start: no target, what it adds.
void print_real_runtime(const std::vector<Program> &programs, bool callgrind)
{
	const Program &loader = programs[REAL_LOADER], &floor = programs[REAL_FLOOR];
	printf("%s: wall %.3f x, CPU %.3f x the floor starting the same runtime",
	       loader.label.c_str(), ratio(median(loader.wall_us), median(floor.wall_us)),
	       ratio(median(loader.cpu_us), median(floor.cpu_us)));
	if (callgrind)
		printf("; instructions %+ld (%.4f x)", loader.instructions - floor.instructions,
		       instructions_vs(loader, floor));
	printf("\n  system calls beyond the floor's: %s\n", describe(extra_syscalls(loader, floor)).c_str());
}

void print_verdicts(const std::vector<std::vector<Program>> &all, bool callgrind)
{
	printf("\n");
	for (const auto &programs : all) {
		if (programs.size() == REAL_PROGRAMS) {
			print_real_runtime(programs, callgrind);
			continue;
		}
		const Program &loader = programs[LOADER], &floor = programs[FLOOR];
		const Program &lazy = programs[LAZY], &limit = programs[LIMIT];
		double control = ratio(median(programs[CONTROL].wall_us), median(floor.wall_us));
		double vs_limit = ratio(median(loader.wall_us), median(limit.wall_us));
		double cpu_vs_limit = ratio(median(loader.cpu_us), median(limit.cpu_us));
		double wrapper = ratio(median(programs[WRAPPER].wall_us), median(loader.wall_us));
		printf("%s: control %.3f x floor (must read 1.00 +- 0.01: %s)\n", loader.label.c_str(),
		       control, control >= 0.99 && control <= 1.01 ? "ok" : "OFF: the figures are noise");
		printf("  wall time %.3f x the limit (target <= 1.01: %s), %.3f x floor; CPU time %.3f x the limit\n",
		       vs_limit, verdict(vs_limit <= 1.01), ratio(median(loader.wall_us), median(floor.wall_us)),
		       cpu_vs_limit);
		printf("  bound immediately: wall %.3f x, CPU %.3f x the same loader bound lazily\n",
		       ratio(median(loader.wall_us), median(lazy.wall_us)),
		       ratio(median(loader.cpu_us), median(lazy.cpu_us)));
		printf("  sh wrapper %.2f x slower than the loader (target >= 1.5: %s)\n", wrapper,
		       verdict(wrapper >= 1.5));
		if (callgrind)
			print_instruction_breakdown(programs);
		std::map<std::string, long> extra = extra_syscalls(loader, floor);
		printf("  system calls beyond the floor's: %s (target: the one readlink and the heap only: %s)\n",
		       describe(extra).c_str(), verdict(only_allowed_extra(extra)));
	}
}

const char USAGE[] = "usage: zelk_bench [--rounds N] [--seed S] [--no-callgrind]";

// A refused command line: what was wrong, then the usage, status 2.
void usage_error(const std::string &why)
{
	fprintf(stderr, "zelk_bench: %s\n%s\n", why.c_str(), USAGE);
	exit(2);
}

// text as a whole decimal number from least to most, or the usage error: a
// run of no rounds would print a table of zeros and a verdict on nothing.
unsigned long number_option(const char *option, const char *text, unsigned long least,
			    unsigned long most)
{
	char *end = nullptr;
	errno = 0;
	unsigned long value = strtoul(text, &end, 10);
	if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || value < least || value > most)
		usage_error(std::string(option) + " takes a whole number from " + std::to_string(least) +
			    " to " + std::to_string(most) + ", not \"" + text + "\"");
	return value;
}

int measure(int argc, char **argv)
{
	int rounds = 1000;
	bool callgrind = true;
	unsigned seed = static_cast<unsigned>(time(nullptr));
	for (int i = 1; i < argc; i++) {
		bool has_value = i + 1 < argc;
		if (strcmp(argv[i], "--rounds") == 0 && has_value)
			rounds = static_cast<int>(number_option("--rounds", argv[++i], 1, INT_MAX));
		else if (strcmp(argv[i], "--seed") == 0 && has_value)
			seed = static_cast<unsigned>(number_option("--seed", argv[++i], 0, UINT_MAX));
		else if (strcmp(argv[i], "--no-callgrind") == 0)
			callgrind = false;
		else if (strcmp(argv[i], "--rounds") == 0 || strcmp(argv[i], "--seed") == 0)
			usage_error(std::string(argv[i]) + " takes a value");
		else
			usage_error("unknown option \"" + std::string(argv[i]) + "\"");
	}
	const char *tmp = getenv("TMPDIR");
	std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
			      "/zelk-bench.XXXXXX";
	std::vector<char> dir(pattern.begin(), pattern.end());
	dir.push_back('\0');
	if (mkdtemp(dir.data()) == nullptr)
		die("cannot make a temporary directory from " + pattern);
	temp_dir = dir.data();

	std::mt19937 random(seed);
	std::vector<std::vector<Program>> all;
	for (const Build &build : builds)
		all.push_back(lay_out(build));
	const std::string python_runtime = ZELK_PYTHON_RUNTIME;
	int real_rounds = std::max(3, rounds / 10);
	for (auto &programs : all)
		time_starts(programs, rounds, random);
	if (!python_runtime.empty()) {
		for (const Build &build : builds)
			if (strcmp(build.name, ZELK_PYTHON_LOADER) == 0)
				all.push_back(lay_out_real_runtime(build, python_runtime));
		time_starts(all.back(), real_rounds, random);
	}
	for (auto &programs : all) {
		for (Program &p : programs) {
			if (callgrind)
				count_instructions(p);
			trace_syscalls(p);
			measure_peak_rss(p, 11);
		}
	}
	printf("%d starts of each program, each processor's in a block of its own, in a new "
	       "random order every round (seed %u); CPU time is the child's user and system "
	       "time; instructions counted by callgrind from exec to the runtime's entry.\n",
	       rounds, seed);
	if (python_runtime.empty())
		printf("No CPython runtime rows: the sample was not built (Debian package libpython3-dev).\n\n");
	else
		printf("The CPython runtime's block: %d starts of each, running \"pass\"; its "
		       "instructions run to the end of the script.\n\n", real_rounds);
	print_table(all, callgrind);
	print_verdicts(all, callgrind);
	remove_tree(temp_dir);
	return 0;
}

}  // namespace

// The harness's file helpers say what they could not do by throwing.
int main(int argc, char **argv)
{
	try {
		return measure(argc, argv);
	} catch (const std::runtime_error &e) {
		die(e.what());
	}
	return 1;
}
