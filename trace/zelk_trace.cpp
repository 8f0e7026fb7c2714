// SPDX-License-Identifier: MIT
// zelk-trace [-o FILE] LOADER [ARGUMENT...]: start LOADER (zelk or zelk64,
// a path or a name found on PATH) with the arguments and the caller's
// environment, with the tracing library of its processor preloaded.  That
// library reports each step of the loader's search, one line each, on
// standard error or in FILE; the loader's own output stays where it was.
//
// What zelk-trace cannot do it says in one line, with status 2, and the
// loader is not started.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

// Where the tracing libraries lie, from the directory of zelk-trace itself.
#define LIBRARY_DIR "/../lib/zelk-trace/"
#define LIBRARY_NAME "/zelk-trace.so"
// The descriptor the trace goes to, above those a caller usually hands on.
#define TRACE_FD_LOWEST 100

static const char USAGE[] = "usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]";

[[noreturn]] static void fail(const char *subject, const char *problem)
{
	if (subject != NULL)
		fprintf(stderr, "zelk-trace: %s: %s\n", subject, problem);
	else
		fprintf(stderr, "zelk-trace: %s\n", problem);
	exit(2);
}

static char *join(const char *a, const char *b, const char *c)
{
	size_t len = strlen(a) + strlen(b) + strlen(c) + 1;
	char *path = static_cast<char *>(malloc(len));
	if (path == NULL)
		fail(NULL, strerror(ENOMEM));
	snprintf(path, len, "%s%s%s", a, b, c);
	return path;
}

// name as a shell would find it: a path if it holds a '/', else the first
// executable file of that name along PATH.
static char *find_on_path(const char *name)
{
	if (strchr(name, '/') != NULL)
		return join(name, "", "");
	const char *path = getenv("PATH");
	char *dirs = join(path != NULL ? path : "/usr/bin:/bin", "", "");
	char *rest = dirs;
	for (char *dir; (dir = strsep(&rest, ":")) != NULL;) {
		char *candidate = join(*dir != '\0' ? dir : ".", "/", name);
		struct stat st;
		if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0) {
			free(dirs);
			return candidate;
		}
		free(candidate);
	}
	free(dirs);
	fail(name, "not found on PATH");
}

// "i386" or "x86_64" for an ELF executable of either processor, else null.
static const char *processor_of(const char *loader)
{
	int fd = open(loader, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail(loader, strerror(errno));
	unsigned char header[20];
	ssize_t got = read(fd, header, sizeof header);
	close(fd);
	if (got != static_cast<ssize_t>(sizeof header) || memcmp(header, "\177ELF", 4) != 0 ||
	    header[5] != 1 /* little-endian */)
		return NULL;
	unsigned type = header[16] | static_cast<unsigned>(header[17]) << 8;
	unsigned machine = header[18] | static_cast<unsigned>(header[19]) << 8;
	if (type != 2 /* ET_EXEC */ && type != 3 /* ET_DYN */)
		return NULL;
	if (header[4] == 1 && machine == 3 /* EM_386 */)
		return "i386";
	if (header[4] == 2 && machine == 62 /* EM_X86_64 */)
		return "x86_64";
	return NULL;
}

// Why the kernel would start loader in secure-execution mode, where the
// dynamic linker preloads nothing from a path; null if it would not.
static const char *privilege_of(const char *loader)
{
	struct stat st;
	if (stat(loader, &st) != 0)
		fail(loader, strerror(errno));
	if ((st.st_mode & S_ISUID) != 0 && st.st_uid != geteuid())
		return "setuid";
	if ((st.st_mode & S_ISGID) != 0 && st.st_gid != getegid())
		return "setgid";
	if (geteuid() != 0 && getxattr(loader, "security.capability", NULL, 0) > 0)
		return "file capabilities";
	return NULL;
}

// The directory zelk-trace itself lies in, every link resolved: from the
// kernel's link, or where there is no /proc, from how it was started.
static char *own_directory(const char *argv0)
{
	char *self = realpath("/proc/self/exe", NULL);
	if (self == NULL) {
		char *found = find_on_path(argv0);
		self = realpath(found, NULL);
		free(found);
	}
	if (self == NULL)
		fail("cannot find its own directory", strerror(errno));
	*strrchr(self, '/') = '\0';
	return self;
}

static char *tracing_library(const char *argv0, const char *loader, const char *processor)
{
	char *dir = own_directory(argv0);
	char *library = join(dir, LIBRARY_DIR, processor);
	free(dir);
	char *path = join(library, LIBRARY_NAME, "");
	free(library);
	if (access(path, R_OK) != 0) {
		char problem[PATH_MAX + 128];
		snprintf(problem, sizeof problem, "no tracing library for %s: %s: %s",
			 strcmp(processor, "i386") == 0 ? "i386" : "x86-64", path, strerror(errno));
		fail(loader, problem);
	}
	if (strpbrk(path, " \t\n:") != NULL)
		fail(path, "its path holds a blank or a colon, which LD_PRELOAD cannot carry");
	return path;
}

// The descriptor the tracing library writes to: FILE, or a copy of
// standard error.
static int open_trace(const char *file)
{
	int fd = file != NULL ? open(file, O_WRONLY | O_CREAT | O_TRUNC, 0666) : dup(2);
	if (fd < 0)
		fail(file != NULL ? file : "standard error", strerror(errno));
	int high = fcntl(fd, F_DUPFD, TRACE_FD_LOWEST);
	if (high < 0)
		fail(NULL, strerror(errno));
	close(fd);
	return high;
}

static unsigned long long monotonic_ns(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
	       static_cast<unsigned long long>(now.tv_nsec);
}

static size_t count_entries(char **list)
{
	size_t n = 0;
	while (list[n] != NULL)
		n++;
	return n;
}

// The caller's environment, with the tracing library put first in
// LD_PRELOAD and what the library needs to report and to put the caller's
// environment back as it was before the loader reads it.
static char **traced_environment(const char *library, int fd)
{
	size_t n = count_entries(environ);
	char **env = static_cast<char **>(calloc(n + 5, sizeof *env));
	if (env == NULL)
		fail(NULL, strerror(ENOMEM));
	const char *preload = NULL;
	size_t used = 0;
	for (size_t i = 0; i < n; i++) {
		if (preload == NULL && strncmp(environ[i], "LD_PRELOAD=", 11) == 0) {
			preload = environ[i] + 11;
			char *first = join("LD_PRELOAD=", library, *preload != '\0' ? ":" : "");
			env[used++] = join(first, preload, "");
			free(first);
			continue;
		}
		env[used++] = environ[i];
	}
	if (preload == NULL)
		env[used++] = join("LD_PRELOAD=", library, "");
	else
		env[used++] = join("ZELK_TRACE_LD_PRELOAD=", preload, "");
	char number[64];
	snprintf(number, sizeof number, "%d", fd);
	env[used++] = join("ZELK_TRACE_FD=", number, "");
	snprintf(number, sizeof number, "%llu", monotonic_ns());
	env[used++] = join("ZELK_TRACE_START=", number, "");
	return env;
}

int main(int argc, char **argv)
{
	const char *file = NULL;
	int first = 1;
	for (; first < argc && argv[first][0] == '-'; first++) {
		if (strcmp(argv[first], "--") == 0) {
			first++;
			break;
		}
		if (strcmp(argv[first], "-o") == 0 && first + 1 < argc)
			file = argv[++first];
		else
			fail(NULL, USAGE);
	}
	if (first >= argc)
		fail(NULL, USAGE);

	char *loader = find_on_path(argv[first]);
	const char *processor = processor_of(loader);
	if (processor == NULL)
		fail(loader, "not an i386 or x86-64 executable");
	const char *privilege = privilege_of(loader);
	if (privilege != NULL) {
		char problem[128];
		snprintf(problem, sizeof problem,
			 "starts with privileges (%s), where nothing can be preloaded", privilege);
		fail(loader, problem);
	}
	char *library = tracing_library(argv[0], loader, processor);
	int fd = open_trace(file);
	dprintf(fd, "zelk-trace: loader %s (%s)\n", loader,
		strcmp(processor, "i386") == 0 ? "i386" : "x86-64");

	char **env = traced_environment(library, fd);
	execve(loader, argv + first, env);
	fail(loader, strerror(errno));
}
