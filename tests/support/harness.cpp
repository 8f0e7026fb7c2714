#include "harness.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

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

const Build &other_processor(const Build &build)
{
	return build_for(build.bits == 32 ? 64 : 32);
}

std::string processor_dir(const Build &build)
{
	return build.bits == 32 ? "i386-unix" : "x86_64-unix";
}

std::string install_relative_path(const Build &build)
{
	return build.bits == 32 ? "../lib32/zelk/i386-unix/ruvex.so"
				: "../lib64/zelk/x86_64-unix/ruvex.so";
}

static std::vector<char *> c_strings(const std::vector<std::string> &list)
{
	std::vector<char *> out;
	for (const std::string &s : list)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}

// In the child: a private mount namespace with an empty /proc over the real
// one, or a new root with a /proc of its own.  Returns the step that failed,
// or null.
static const char *change_mounts(const Launch &launch)
{
	if (unshare(CLONE_NEWNS) != 0)
		return "unshare(CLONE_NEWNS)";
	if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return "making / private";
	if (launch.hide_proc &&
	    mount("zelk-test", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0)
		return "mounting tmpfs on /proc";
	if (!launch.new_root.empty()) {
		std::string proc = launch.new_root + "/proc";
		if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
			return "mounting proc in the new root";
		if (chroot(launch.new_root.c_str()) != 0)
			return "chroot";
	}
	return nullptr;
}

static void write_all(int fd, const char *text)
{
	size_t len = strlen(text);
	while (len > 0) {
		ssize_t n = write(fd, text, len);
		if (n <= 0)
			return;
		text += n;
		len -= static_cast<size_t>(n);
	}
}

// One component at a time, so that a directory deeper than PATH_MAX can
// still be the current one.
static bool change_directory(const std::string &path)
{
	if (path.empty() || path[0] != '/')
		return chdir(path.c_str()) == 0;
	if (chdir("/") != 0)
		return false;
	size_t at = 1;
	while (at < path.size()) {
		size_t end = path.find('/', at);
		if (end == std::string::npos)
			end = path.size();
		std::string component = path.substr(at, end - at);
		if (!component.empty() && chdir(component.c_str()) != 0)
			return false;
		at = end + 1;
	}
	return true;
}

Launch under_memcheck(Launch launch)
{
	launch.argv.erase(launch.argv.begin());
	launch.argv.insert(launch.argv.begin(),
			   {ZELK_VALGRIND, "-q", "--error-exitcode=99", "--leak-check=full",
			    "--show-leak-kinds=definite,indirect,possible",
			    "--errors-for-leak-kinds=definite,indirect,possible", launch.program});
	launch.program = ZELK_VALGRIND;
	return launch;
}

Outcome run(const Launch &launch)
{
	std::string dir = make_temp_dir();
	std::string out_path = dir + "/out", err_path = dir + "/err";
	int setup[2];
	if (pipe2(setup, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe2 failed");

	std::vector<char *> argv = c_strings(launch.argv);
	std::vector<char *> envp = c_strings(launch.env);
	pid_t pid = fork();
	if (pid == 0) {
		close(setup[0]);
		int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int in = open("/dev/null", O_RDONLY);
		if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 ||
		    dup2(out, 1) < 0 || dup2(err, 2) < 0) {
			write_all(setup[1], "redirecting standard streams");
			_exit(127);
		}
		if (launch.hide_proc || !launch.new_root.empty()) {
			const char *failed = change_mounts(launch);
			if (failed != nullptr) {
				write_all(setup[1], failed);
				_exit(127);
			}
		}
		if (!change_directory(launch.cwd)) {
			write_all(setup[1], "chdir");
			_exit(127);
		}
		if (launch.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
				       setuid(65534) != 0)) {
			write_all(setup[1], "dropping root");
			_exit(127);
		}
		execve(launch.program.c_str(), argv.data(), envp.data());
		write_all(setup[1], "execve");
		_exit(127);
	}
	close(setup[1]);
	if (pid < 0)
		throw std::runtime_error("fork failed");

	char failed[256] = "";
	ssize_t n = read(setup[0], failed, sizeof failed - 1);
	close(setup[0]);
	int status = 0;
	waitpid(pid, &status, 0);

	Outcome outcome;
	outcome.out = read_file(out_path);
	outcome.err = read_file(err_path);
	remove_tree(dir);
	if (n > 0) {
		failed[n] = '\0';
		bool mounts = launch.hide_proc || !launch.new_root.empty();
		if (!mounts || strcmp(failed, "execve") == 0 || strcmp(failed, "chdir") == 0)
			throw std::runtime_error(std::string("starting ") +
						 launch.program + ": " + failed);
		outcome.skipped = true;
		outcome.skip_reason = std::string("cannot change mounts here: ") + failed;
		return outcome;
	}
	outcome.status = WIFEXITED(status) ? WEXITSTATUS(status)
					   : 128 + WTERMSIG(status);
	return outcome;
}

std::string make_temp_dir()
{
	const char *tmp = getenv("TMPDIR");
	std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
			      "/zelk-test.XXXXXX";
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed for " + pattern);
	// The loader sees its own path with every link resolved; so must we.
	char *real = realpath(buf.data(), nullptr);
	if (real == nullptr)
		throw std::runtime_error("realpath failed");
	std::string dir = real;
	free(real);
	return dir;
}

void remove_tree(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return;
	if (S_ISDIR(st.st_mode)) {
		chmod(path.c_str(), 0700);
		if (DIR *dir = opendir(path.c_str())) {
			while (struct dirent *entry = readdir(dir)) {
				std::string name = entry->d_name;
				if (name != "." && name != "..")
					remove_tree(path + "/" + name);
			}
			closedir(dir);
		}
		rmdir(path.c_str());
	} else {
		unlink(path.c_str());
	}
}

void make_dirs(const std::string &path)
{
	for (size_t at = 1; at <= path.size(); at++) {
		if (at == path.size() || path[at] == '/') {
			std::string prefix = path.substr(0, at);
			if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
				throw std::runtime_error("mkdir " + prefix + ": " + strerror(errno));
		}
	}
}

static std::string parent_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

void copy_file(const std::string &from, const std::string &to)
{
	make_dirs(parent_of(to));
	std::ifstream in(from, std::ios::binary);
	std::ofstream out(to, std::ios::binary | std::ios::trunc);
	if (!in || !out)
		throw std::runtime_error("cannot copy " + from + " to " + to);
	out << in.rdbuf();
	out.close();
	struct stat st;
	if (stat(from.c_str(), &st) != 0 || chmod(to.c_str(), st.st_mode & 07777) != 0)
		throw std::runtime_error("cannot copy the mode of " + from);
}

void make_symlink(const std::string &target, const std::string &link)
{
	make_dirs(parent_of(link));
	if (symlink(target.c_str(), link.c_str()) != 0)
		throw std::runtime_error("symlink " + link + ": " + strerror(errno));
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

std::vector<std::string> read_lines(const std::string &path)
{
	std::vector<std::string> lines;
	std::istringstream text(read_file(path));
	for (std::string line; std::getline(text, line);)
		lines.push_back(line);
	return lines;
}

std::string command_output(const std::string &command)
{
	std::string text;
	FILE *pipe = popen(("LC_ALL=C " + command).c_str(), "r");
	if (pipe == nullptr)
		throw std::runtime_error("popen failed: " + command);
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
		text.append(buf, n);
	if (pclose(pipe) != 0)
		throw std::runtime_error("command failed: " + command);
	return text;
}

std::string install_runtime_of(const std::string &program, const std::string &new_root)
{
	std::string libc_dir;
	std::istringstream text(command_output("ldd '" + program + "'"));
	for (std::string line; std::getline(text, line);) {
		std::istringstream words(line);
		std::string first, arrow, target;
		words >> first >> arrow >> target;
		if (first == "libc.so.6" && arrow == "=>") {
			copy_file(target, new_root + target);
			libc_dir = parent_of(target);
		} else if (first[0] == '/') {
			copy_file(first, new_root + first);  // the dynamic linker
		}
	}
	if (libc_dir.empty())
		throw std::runtime_error("no libc.so.6 in ldd " + program);
	make_dirs(new_root + "/proc");
	return libc_dir;
}

Report parse_report(const std::string &out)
{
	Report report;
	size_t at = 0;
	while (at < out.size()) {
		size_t end = out.find('\0', at);
		if (end == std::string::npos)
			end = out.size();
		std::string record = out.substr(at, end - at);
		size_t eq = record.find('=');
		if (eq == std::string::npos)
			report.emplace_back(record, "");
		else
			report.emplace_back(record.substr(0, eq), record.substr(eq + 1));
		at = end + 1;
	}
	return report;
}

std::vector<std::string> report_values(const Report &report, const std::string &key)
{
	std::vector<std::string> values;
	for (const auto &record : report)
		if (record.first == key)
			values.push_back(record.second);
	return values;
}

std::string report_value(const Report &report, const std::string &key)
{
	std::vector<std::string> values = report_values(report, key);
	return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " values>";
}

std::string dlerror_text(const Build &build, const std::string &mode,
			 const std::string &path, const std::string &cwd, bool as_nobody)
{
	Launch launch;
	launch.program = build.dlerror_of;
	launch.argv = {"dlerror_of", mode, path};
	launch.cwd = cwd;
	launch.as_nobody = as_nobody;
	Outcome outcome = run(launch);
	if (outcome.status != 0)
		throw std::runtime_error("dlerror_of failed: " + outcome.err);
	return outcome.out;
}
