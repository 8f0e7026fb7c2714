// SPDX-License-Identifier: MIT
#include "harness.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
	return build.bits == 32 ? ZELK_PROCESSOR_DIR32 : ZELK_PROCESSOR_DIR64;
}

std::string install_relative_path(const Build &build)
{
	return build.bits == 32 ? "../" ZELK_RUNTIME_INSTALL_DIR32 "/ruvex.so"
				: "../" ZELK_RUNTIME_INSTALL_DIR64 "/ruvex.so";
}

static std::vector<char *> c_strings(const std::vector<std::string> &list)
{
	std::vector<char *> out;
	for (const std::string &s : list)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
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

static bool write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t len = static_cast<ssize_t>(strlen(text));
	bool written = write(fd, text, static_cast<size_t>(len)) == len;
	int saved = errno;
	close(fd);
	errno = saved;
	return written;
}

// An ordinary user may change mounts inside a user namespace of its own, in
// which it keeps its own uid and gid.  Returns the step that failed, or null.
static const char *enter_user_namespace(void)
{
	unsigned uid = geteuid(), gid = getegid();
	if (unshare(CLONE_NEWUSER) != 0)
		return "unshare(CLONE_NEWUSER)";
	char map[64];
	if (!write_text("/proc/self/setgroups", "deny"))
		return "writing /proc/self/setgroups";
	snprintf(map, sizeof map, "%u %u 1", uid, uid);
	if (!write_text("/proc/self/uid_map", map))
		return "writing /proc/self/uid_map";
	snprintf(map, sizeof map, "%u %u 1", gid, gid);
	if (!write_text("/proc/self/gid_map", map))
		return "writing /proc/self/gid_map";
	return nullptr;
}

// In the child: a private mount namespace with an empty /proc over the real
// one, or a new root with the real /proc bound into it.  Returns the step
// that failed, or null.
static const char *change_mounts(const Launch &launch)
{
	if (geteuid() != 0) {
		const char *failed = enter_user_namespace();
		if (failed != nullptr)
			return failed;
	}
	if (unshare(CLONE_NEWNS) != 0)
		return "unshare(CLONE_NEWNS)";
	if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return "making / private";
	if (launch.hide_proc &&
	    mount("zelk-test", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0)
		return "mounting tmpfs on /proc";
	for (const auto &bind : launch.bind_mounts)
		if (mount(bind.first.c_str(), bind.second.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
		    (launch.nosuid_binds &&
		     mount(nullptr, bind.second.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID, nullptr) != 0))
			return "bind mount";
	if (!launch.new_root.empty()) {
		std::string proc = launch.new_root + "/proc";
		if (mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
			return "binding /proc into the new root";
		if (chroot(launch.new_root.c_str()) != 0)
			return "chroot";
	}
	return nullptr;
}

// Tells the parent, from the child, which step failed and the system's
// reason.  The first byte says whether it was a change of mounts, which a
// machine may refuse (the test then skips), or anything else.
static void report_failure(int fd, bool mounts, const char *step)
{
	char text[512];
	snprintf(text, sizeof text, "%c%s: %s", mounts ? 'm' : 'x', step, strerror(errno));
	write_all(fd, text);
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
		throw std::runtime_error(std::string("pipe2: ") + strerror(errno));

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
			report_failure(setup[1], false, "redirecting standard streams");
			_exit(127);
		}
		if (launch.hide_proc || !launch.new_root.empty() || !launch.bind_mounts.empty()) {
			const char *failed = change_mounts(launch);
			if (failed != nullptr) {
				report_failure(setup[1], true, failed);
				_exit(127);
			}
		}
		if (!change_directory(launch.cwd)) {
			report_failure(setup[1], false, ("chdir " + launch.cwd).c_str());
			_exit(127);
		}
		if (launch.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
				       setuid(65534) != 0)) {
			report_failure(setup[1], false, "dropping root");
			_exit(127);
		}
		struct rlimit files = {launch.open_files, launch.open_files};
		if (launch.open_files != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) {
			report_failure(setup[1], false, "setrlimit RLIMIT_NOFILE");
			_exit(127);
		}
		if (launch.no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
			report_failure(setup[1], false, "prctl PR_SET_NO_NEW_PRIVS");
			_exit(127);
		}
		// A pending alarm survives the exec.
		if (launch.time_limit != 0)
			alarm(launch.time_limit);
		execve(launch.program.c_str(), argv.data(), envp.data());
		report_failure(setup[1], false, "execve");
		_exit(127);
	}
	close(setup[1]);
	if (pid < 0)
		throw std::runtime_error(std::string("fork: ") + strerror(errno));

	char failed[640] = "";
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
		if (failed[0] != 'm')
			throw std::runtime_error("starting " + launch.program + ": " + (failed + 1));
		outcome.skipped = true;
		outcome.skip_reason = std::string("cannot change mounts here: ") + (failed + 1);
		return outcome;
	}
	outcome.status = WIFEXITED(status) ? WEXITSTATUS(status)
					   : 128 + WTERMSIG(status);
	return outcome;
}

static std::string parent_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A new directory under base, with every link of its path resolved (the
// loader sees its own path that way; so must the tests), or "" with errno.
static std::string make_dir_under(const std::string &base)
{
	std::string pattern = base + "/zelk-test.XXXXXX";
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr)
		return "";
	char *real = realpath(buf.data(), nullptr);
	if (real == nullptr) {
		rmdir(buf.data());
		return "";
	}
	std::string dir = real;
	free(real);
	return dir;
}

static std::string temp_base()
{
	const char *tmp = getenv("TMPDIR");
	return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string make_temp_dir()
{
	std::string dir = make_dir_under(temp_base());
	if (dir.empty())
		throw std::runtime_error("making a directory in " + temp_base() + ": " + strerror(errno));
	return dir;
}

// Whether uid 65534 can walk down to path: every directory on the way must
// let others search it.
static bool others_can_reach(const std::string &path)
{
	for (std::string dir = path; dir != "/"; dir = parent_of(dir)) {
		struct stat st;
		if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
			return false;
	}
	return true;
}

std::string make_public_temp_dir()
{
	std::string tried;
	for (const std::string &base : {temp_base(), std::string("/tmp"), std::string("/var/tmp"),
					std::string("/dev/shm")}) {
		// The dynamic linker splits LD_PRELOAD at blanks and colons.
		if (base.find_first_of(" \t\n:") != std::string::npos) {
			tried += " " + base + " (holds a blank or colon)";
			continue;
		}
		std::string dir = make_dir_under(base);
		if (dir.empty()) {
			tried += " " + base + " (" + strerror(errno) + ")";
			continue;
		}
		if (dir.find_first_of(" \t\n:") == std::string::npos &&
		    (geteuid() != 0 || others_can_reach(parent_of(dir)))) {
			chmod(dir.c_str(), 0755);
			return dir;
		}
		rmdir(dir.c_str());
		tried += " " + base + " (not reachable by other users)";
	}
	throw std::runtime_error("no directory that other users and LD_PRELOAD can reach:" + tried);
}

// Removes what dirfd holds, relative to it, so that trees deeper than
// PATH_MAX go too.  Directories a test made unreadable are opened up first.
static void remove_entries(int dirfd)
{
	DIR *dir = fdopendir(dup(dirfd));
	if (dir == nullptr)
		return;
	std::vector<std::string> names;
	while (struct dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		if (name != "." && name != "..")
			names.push_back(name);
	}
	closedir(dir);
	for (const std::string &name : names) {
		struct stat st;
		if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			// Where it cannot be opened up, it cannot be emptied.
			if ((st.st_mode & S_IRWXU) != S_IRWXU &&
			    fchmodat(dirfd, name.c_str(), S_IRWXU, 0) != 0)
				continue;
			int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (sub >= 0) {
				remove_entries(sub);
				close(sub);
			}
			unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
		} else {
			unlinkat(dirfd, name.c_str(), 0);
		}
	}
}

void remove_tree(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return;
	if (!S_ISDIR(st.st_mode)) {
		unlink(path.c_str());
		return;
	}
	chmod(path.c_str(), 0700);
	int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dir >= 0) {
		remove_entries(dir);
		close(dir);
	}
	rmdir(path.c_str());
}

std::string make_deep_dir(const std::string &dir, int levels)
{
	std::string component(200, 'd');
	std::string path = dir;
	int fd = open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
	for (int i = 0; i < levels && fd >= 0; i++) {
		mkdirat(fd, component.c_str(), 0755);
		int next = openat(fd, component.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
		close(fd);
		fd = next;
		path += "/" + component;
	}
	if (fd < 0)
		throw std::runtime_error("making a deep directory in " + dir + ": " + strerror(errno));
	close(fd);
	return path;
}

void copy_into_deep_dir(const std::string &from, const std::string &deep, const std::string &name)
{
	Launch copy;
	copy.program = "/bin/cp";
	copy.argv = {"cp", from, "./" + name};
	copy.cwd = deep;
	if (run(copy).status != 0)
		throw std::runtime_error("cannot copy " + from + " into a deep directory");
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
	std::string libc_dir, interpreter;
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
			interpreter = first;
		}
	}
	if (libc_dir.empty())
		throw std::runtime_error("no libc.so.6 in ldd " + program);
	// Beside libc too, where a second namespace (an audit library's)
	// looks for it by name.
	if (!interpreter.empty())
		copy_file(interpreter, new_root + libc_dir + interpreter.substr(interpreter.rfind('/')));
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

std::string dlerror_text(const std::string &dlerror_of, const std::string &mode,
			 const std::string &path, const std::string &cwd, bool as_nobody)
{
	Launch launch;
	launch.program = dlerror_of;
	launch.argv = {"dlerror_of", mode, path};
	launch.cwd = cwd;
	launch.as_nobody = as_nobody;
	Outcome outcome = run(launch);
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
	launch.argv = {"dlerror_of", "now", "/nonexistent/zelk-token-probe.so"};
	launch.env = {"LD_DEBUG=libs", "LD_LIBRARY_PATH=" + probe + "$" + token};
	Outcome outcome = run(launch);
	const std::string mark = "search path=", end = "\t\t(LD_LIBRARY_PATH)";
	size_t at = outcome.err.find(mark);
	size_t stop = at == std::string::npos ? at : outcome.err.find(end, at);
	if (stop == std::string::npos)
		throw std::runtime_error("the dynamic linker showed no search path: " + outcome.err);
	std::string path = outcome.err.substr(at + mark.size(), stop - at - mark.size());
	std::string last = path.substr(path.rfind(':') + 1);
	if (last.rfind(probe, 0) != 0)
		throw std::runtime_error("unexpected search path: " + path);
	return last.substr(probe.size());
}
