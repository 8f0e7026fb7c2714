// SPDX-License-Identifier: MIT
// Files and directories of the tests' layouts, shared with the benchmark.
#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

// A new directory under base, with every link of its path resolved (the
// loader sees its own path that way; so must the tests), or "" with errno.
static std::string make_dir_under(const std::string &base)
{
	std::string pattern = base + "/zelk-test.XXXXXX";
	// mkdtemp() writes the chosen name over the X's, so it needs a writable buffer with its own
	// terminator.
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
	// A TMPDIR that is set but empty counts as unset.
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
	// Path itself is checked first, then each parent; the walk stops at "/" or "." without
	// checking that one. A directory that stat() fails on counts as closed.
	for (std::string dir = path; dir != "/" && dir != "."; dir = parent_of(dir)) {
		struct stat st;
		if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
			return false;
	}
	return true;
}

std::string make_public_temp_dir()
{
	std::string tried;
	// The first base that passes wins. Each one turned down adds its reason to tried, which
	// becomes the text of the exception when none is left.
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
		// The blank and colon check is repeated on the result, since resolving links may have led
		// to a path unlike base. The walk starts at the parent because mkdtemp() makes the
		// directory itself with mode 0700, which would fail it.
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
	// closedir() closes the descriptor that the stream was made from. The duplicate takes that, so
	// dirfd stays open for the calls below and for the caller to close.
	DIR *dir = fdopendir(dup(dirfd));
	if (dir == nullptr)
		return;
	// The names are gathered before anything is removed, so the directory does not change while it
	// is being read, and the stream is closed before going deeper.
	std::vector<std::string> names;
	while (struct dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		if (name != "." && name != "..")
			names.push_back(name);
	}
	closedir(dir);
	for (const std::string &name : names) {
		struct stat st;
		// A symbolic link is seen as the link itself, so one that points to a directory is
		// unlinked and its target left alone.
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
			// This succeeds only if the call above emptied the directory; otherwise the entry
			// stays and the loop goes on.
			unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
		} else {
			unlinkat(dirfd, name.c_str(), 0);
		}
	}
}

void remove_tree(const std::string &path)
{
	struct stat st;
	// A missing path is no error, and a symbolic link is removed without touching what it points
	// to.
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
	// Each level adds 201 characters to the path with its slash, so 10 levels add 2010, while a
	// single name stays within the usual limit of 255.
	std::string component(200, 'd');
	std::string path = dir;
	int fd = open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
	for (int i = 0; i < levels && fd >= 0; i++) {
		// The result is not checked: a component that exists already will do, and where none could
		// be made openat() fails and ends the loop.
		mkdirat(fd, component.c_str(), 0755);
		int next = openat(fd, component.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
		// The parent is let go at every step, so one descriptor is carried from level to level
		// however many there are.
		close(fd);
		fd = next;
		path += "/" + component;
	}
	if (fd < 0)
		throw std::runtime_error("making a deep directory in " + dir + ": " + strerror(errno));
	close(fd);
	return path;
}

void make_dirs(const std::string &path)
{
	// Starting at 1 keeps a leading slash from giving an empty prefix. For "/a/b" the prefixes
	// made are "/a" at 2 and "/a/b" at 4.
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
	// The mode is set after the writing, as a write can clear the set-user-ID bit, and by chmod(),
	// which the umask does not affect.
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
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
	std::string text;
	char chunk[65536];
	ssize_t got;
	// A read interrupted by a signal is tried again; the loop ends with got at 0 for the end of
	// the file or below 0 for an error.
	while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
		if (got > 0)
			text.append(chunk, static_cast<size_t>(got));
	// Kept because close() may change errno before the message is made.
	int error = errno;
	close(fd);
	if (got < 0)
		throw std::runtime_error("cannot read " + path + ": " + strerror(error));
	return text;
}

std::vector<std::string> read_lines(const std::string &path)
{
	return lines_of(read_file(path));
}
