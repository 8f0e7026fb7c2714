// SPDX-License-Identifier: MIT
// Starting a program with exactly the arguments, environment, directory,
// mounts and limits a test asks for.
#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "c_strings.h"
#include "files.h"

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
		    ((launch.nosuid_binds || launch.noexec_binds) &&
		     mount(nullptr, bind.second.c_str(), nullptr,
			   MS_BIND | MS_REMOUNT | (launch.nosuid_binds ? MS_NOSUID : 0) |
			       (launch.noexec_binds ? MS_NOEXEC : 0),
			   nullptr) != 0))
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

void copy_into_deep_dir(const std::string &from, const std::string &deep, const std::string &name)
{
	Launch copy;
	copy.program = "/bin/cp";
	copy.argv = {"cp", from, "./" + name};
	copy.cwd = deep;
	if (run(copy).status != 0)
		throw std::runtime_error("cannot copy " + from + " into a deep directory");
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
