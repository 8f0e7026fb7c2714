// SPDX-License-Identifier: MIT
// zelk-trace [-o FILE] LOADER [ARGUMENT...]: start LOADER (zelk or zelk64,
// a path or a name found on PATH) with the arguments and the caller's
// environment, with the tracing library of its processor as an audit
// module of the dynamic linker.  That library reports each step of the
// loader's search, one line each, on standard error or in FILE; the
// loader's own output stays where it was.
//
// What zelk-trace cannot do it says in one line, with status 2, and the
// loader is not started.

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "handover.h"
#include "quote.h"

// Where the tracing libraries lie, from the directory of zelk-trace itself.
#define LIBRARY_DIR "/../lib/zelk-trace/"
#define LIBRARY_NAME "/zelk-trace.so"
#define AUDIT_VARIABLE "LD_AUDIT="
#define AUDIT_NAME_MAX 254

static const char USAGE[] = "usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]";

struct processor {
	const char *name;       // as the trace says it
	const char *directory;  // of its tracing library
	unsigned char elf_class;
	uint16_t machine;
};

static const struct processor processors[] = {
    {"i386", "i386", ELFCLASS32, EM_386},
    {"x86-64", "x86_64", ELFCLASS64, EM_X86_64},
};

[[noreturn]] static void fail(const char *subject, const char *problem)
{
	size_t len = subject != NULL ? strlen(subject) : 0;
	char *quoted = static_cast<char *>(malloc(QUOTED_SIZE(len)));
	if (subject != NULL && quoted != NULL) {
		quote(quoted, subject);
		fprintf(stderr, "zelk-trace: %s: %s\n", quoted, problem);
	} else {
		fprintf(stderr, "zelk-trace: %s\n", problem);
	}
	free(quoted);
	exit(2);
}

static void *allocate(size_t size)
{
	void *p = malloc(size);
	if (p == NULL)
		fail(NULL, strerror(ENOMEM));
	return p;
}

static char *join(const char *a, const char *b, const char *c)
{
	size_t len = strlen(a) + strlen(b) + strlen(c) + 1;
	char *path = static_cast<char *>(allocate(len));
	snprintf(path, len, "%s%s%s", a, b, c);
	return path;
}

static bool is_executable_file(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// name as execvp(3) finds it: a path if it holds a '/', else the first
// executable regular file of that name along PATH (its default where PATH
// is not set), an empty element meaning the current directory.
static char *find_on_path(const char *name)
{
	if (strchr(name, '/') != NULL)
		return join(name, "", "");
	const char *path = getenv("PATH");
	char fallback[256];
	if (path == NULL) {
		size_t len = confstr(_CS_PATH, fallback, sizeof fallback);
		path = len > 0 && len <= sizeof fallback ? fallback : "/bin:/usr/bin";
	}
	char *dirs = join(path, "", "");
	char *rest = dirs;
	for (char *dir; (dir = strsep(&rest, ":")) != NULL;) {
		char *candidate = join(dir, *dir != '\0' ? "/" : "", name);
		if (is_executable_file(candidate)) {
			free(dirs);
			return candidate;
		}
		free(candidate);
	}
	free(dirs);
	fail(name, "not found on PATH");
}

static uint16_t half(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

static uint32_t word(const unsigned char *p)
{
	return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

static uint64_t address(const unsigned char *p, bool wide)
{
	return wide ? word(p) | static_cast<uint64_t>(word(p + 4)) << 32 : word(p);
}

// Exactly size bytes at offset, or false.
static bool read_at(int fd, void *buf, size_t size, uint64_t offset)
{
	return pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The processor of the little-endian ELF file at fd of one of the types,
// and whether it asks for a program interpreter; null if it is none of
// these, or cut short.
static const struct processor *elf_processor(int fd, const struct stat *st, bool executable,
					     bool *interpreted)
{
	unsigned char h[64];
	if (!read_at(fd, h, 52, 0) || memcmp(h, ELFMAG, SELFMAG) != 0 || h[EI_DATA] != ELFDATA2LSB ||
	    h[EI_VERSION] != EV_CURRENT)
		return NULL;
	const struct processor *found = NULL;
	for (const struct processor &p : processors)
		if (h[EI_CLASS] == p.elf_class && half(h + 18) == p.machine)
			found = &p;
	uint16_t type = half(h + 16);
	if (found == NULL || (executable ? type != ET_EXEC && type != ET_DYN : type != ET_DYN))
		return NULL;
	bool wide = found->elf_class == ELFCLASS64;
	if (wide && !read_at(fd, h, 64, 0))
		return NULL;
	uint64_t phoff = address(h + (wide ? 32 : 28), wide);
	uint16_t phentsize = half(h + (wide ? 54 : 42));
	uint16_t phnum = half(h + (wide ? 56 : 44));
	if (phentsize != (wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr)) || phnum == 0)
		return NULL;
	*interpreted = false;
	for (uint16_t i = 0; i < phnum; i++) {
		unsigned char ph[sizeof(Elf64_Phdr)];
		if (!read_at(fd, ph, phentsize, phoff + static_cast<uint64_t>(i) * phentsize))
			return NULL;
		uint32_t kind = word(ph);
		uint64_t offset = address(ph + (wide ? 8 : 4), wide);
		uint64_t filesz = address(ph + (wide ? 32 : 16), wide);
		if (kind == PT_INTERP)
			*interpreted = true;
		if ((kind == PT_LOAD || kind == PT_INTERP) &&
		    (offset > static_cast<uint64_t>(st->st_size) || filesz > static_cast<uint64_t>(st->st_size) - offset))
			return NULL;
	}
	return found;
}

// Where the segment that holds the address lies in the file, or 0.
static uint64_t file_offset(int fd, const unsigned char *h, bool wide, uint64_t vaddr)
{
	uint64_t phoff = address(h + (wide ? 32 : 28), wide);
	uint16_t phentsize = half(h + (wide ? 54 : 42)), phnum = half(h + (wide ? 56 : 44));
	for (uint16_t i = 0; i < phnum; i++) {
		unsigned char ph[sizeof(Elf64_Phdr)];
		if (!read_at(fd, ph, phentsize, phoff + static_cast<uint64_t>(i) * phentsize))
			return 0;
		uint64_t offset = address(ph + (wide ? 8 : 4), wide);
		uint64_t at = address(ph + (wide ? 16 : 8), wide);
		uint64_t filesz = address(ph + (wide ? 32 : 16), wide);
		if (word(ph) == PT_LOAD && vaddr >= at && vaddr - at < filesz)
			return offset + (vaddr - at);
	}
	return 0;
}

struct dynamic_symbols {
	uint64_t symbols, strings, hash, gnu_hash;  // file offsets, 0 if absent
	uint64_t string_size;
};

// The dynamic symbol table's places in the file, from the dynamic segment.
static bool find_dynamic_symbols(int fd, const unsigned char *h, bool wide, struct dynamic_symbols *d)
{
	uint64_t phoff = address(h + (wide ? 32 : 28), wide);
	uint16_t phentsize = half(h + (wide ? 54 : 42)), phnum = half(h + (wide ? 56 : 44));
	uint64_t dynamic = 0, dynamic_size = 0;
	for (uint16_t i = 0; i < phnum; i++) {
		unsigned char ph[sizeof(Elf64_Phdr)];
		if (!read_at(fd, ph, phentsize, phoff + static_cast<uint64_t>(i) * phentsize))
			return false;
		if (word(ph) == PT_DYNAMIC) {
			dynamic = address(ph + (wide ? 8 : 4), wide);
			dynamic_size = address(ph + (wide ? 32 : 16), wide);
		}
	}
	*d = {};
	size_t entry = wide ? 16 : 8;
	uint64_t vaddr_symbols = 0, vaddr_strings = 0, vaddr_hash = 0, vaddr_gnu_hash = 0;
	for (uint64_t at = 0; dynamic != 0 && at + entry <= dynamic_size; at += entry) {
		unsigned char e[16];
		if (!read_at(fd, e, entry, dynamic + at))
			return false;
		uint64_t tag = address(e, wide), value = address(e + entry / 2, wide);
		if (tag == DT_NULL)
			break;
		if (tag == DT_SYMTAB)
			vaddr_symbols = value;
		else if (tag == DT_STRTAB)
			vaddr_strings = value;
		else if (tag == DT_STRSZ)
			d->string_size = value;
		else if (tag == DT_HASH)
			vaddr_hash = value;
		else if (tag == DT_GNU_HASH)
			vaddr_gnu_hash = value;
	}
	d->symbols = file_offset(fd, h, wide, vaddr_symbols);
	d->strings = file_offset(fd, h, wide, vaddr_strings);
	d->hash = vaddr_hash != 0 ? file_offset(fd, h, wide, vaddr_hash) : 0;
	d->gnu_hash = vaddr_gnu_hash != 0 ? file_offset(fd, h, wide, vaddr_gnu_hash) : 0;
	return d->symbols != 0 && d->strings != 0;
}

// How many symbols the table holds: the hash table's chain count, or past
// the GNU hash table's last chain; without either, none can be looked up.
static uint32_t count_symbols(int fd, const struct dynamic_symbols *d, bool wide)
{
	unsigned char w[16];
	if (d->hash == 0 && d->gnu_hash == 0)
		return 0;
	if (d->hash != 0)
		return read_at(fd, w, 8, d->hash) ? word(w + 4) : 0;
	if (!read_at(fd, w, 16, d->gnu_hash))
		return 0;
	uint32_t buckets = word(w), first = word(w + 4);
	uint64_t bucket_at = d->gnu_hash + 16 + static_cast<uint64_t>(word(w + 8)) * (wide ? 8 : 4);
	uint32_t last = 0;
	for (uint32_t i = 0; i < buckets; i++) {
		if (!read_at(fd, w, 4, bucket_at + 4ull * i))
			return 0;
		last = word(w) > last ? word(w) : last;
	}
	if (last < first)
		return first;
	uint64_t chain_at = bucket_at + 4ull * buckets;
	for (uint32_t i = last; i - first < (1u << 24); i++) {
		if (!read_at(fd, w, 4, chain_at + 4ull * (i - first)))
			return 0;
		if ((word(w) & 1) != 0)
			return i + 1;
	}
	return 0;
}

// Why the program is not a zelk loader, from its dynamic symbol table: a
// loader exports zelk_main_preload_info and imports dlopen and dlsym.  Null
// if it is one.
static const char *not_a_zelk_loader(int fd, bool wide)
{
	unsigned char h[64];
	struct dynamic_symbols d;
	if (!read_at(fd, h, wide ? 64 : 52, 0) || !find_dynamic_symbols(fd, h, wide, &d))
		return "it has no dynamic symbol table";
	bool exported = false, imported = false;
	uint32_t n = count_symbols(fd, &d, wide);
	size_t size = wide ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
	for (uint32_t i = 1; i < n; i++) {
		unsigned char sym[sizeof(Elf64_Sym)];
		if (!read_at(fd, sym, size, d.symbols + static_cast<uint64_t>(i) * size))
			break;
		uint32_t name_at = word(sym);
		uint16_t section = half(sym + (wide ? 6 : 14));
		// Room for one byte more than the longest name looked for.
		char name[sizeof "zelk_main_preload_info" + 1];
		if (name_at >= d.string_size)
			continue;
		ssize_t got = pread(fd, name, sizeof name - 1, static_cast<off_t>(d.strings + name_at));
		if (got <= 0)
			continue;
		name[got] = '\0';
		if (section != SHN_UNDEF && strcmp(name, "zelk_main_preload_info") == 0)
			exported = true;
		if (section == SHN_UNDEF && (strcmp(name, "dlopen") == 0 || strcmp(name, "dlsym") == 0))
			imported = true;
	}
	if (!exported && !imported)
		return "it does not export zelk_main_preload_info, nor import dlopen or dlsym";
	if (!exported)
		return "it does not export zelk_main_preload_info";
	return imported ? NULL : "it imports neither dlopen nor dlsym";
}

// The loader's processor; anything that would not start as a dynamically
// linked program of either is refused here, before anything is written.
static const struct processor *check_loader(const char *loader, int fd, struct stat *st)
{
	if (fstat(fd, st) != 0)
		fail(loader, strerror(errno));
	if (!S_ISREG(st->st_mode))
		fail(loader, S_ISDIR(st->st_mode) ? strerror(EISDIR) : strerror(EACCES));
	if (access(loader, X_OK) != 0)
		fail(loader, strerror(errno));
	bool interpreted = false;
	const struct processor *p = elf_processor(fd, st, true, &interpreted);
	if (p == NULL)
		fail(loader, "not an i386 or x86-64 executable");
	if (!interpreted)
		fail(loader, "not a dynamically linked executable, into which nothing can be put");
	return p;
}

// Whether the file's capabilities, as the kernel applies them at exec,
// raise anything: its effective bit, or a permitted set that would not be
// empty (the file's permitted set within the bounding set, and its
// inheritable set within the caller's; with no new privileges, only what
// the caller had).
static bool capabilities_raise(int fd, bool no_new_privs)
{
	unsigned char caps[XATTR_CAPS_SZ_3];
	ssize_t size = fgetxattr(fd, "security.capability", caps, sizeof caps);
	if (size < 4)
		return false;
	uint32_t magic = word(caps);
	uint32_t revision = magic & VFS_CAP_REVISION_MASK;
	size_t words = revision == VFS_CAP_REVISION_1 ? 1 : 2;
	if ((revision == VFS_CAP_REVISION_1 && size != XATTR_CAPS_SZ_1) ||
	    (revision == VFS_CAP_REVISION_2 && size != XATTR_CAPS_SZ_2) ||
	    (revision == VFS_CAP_REVISION_3 && size != XATTR_CAPS_SZ_3) ||
	    (revision != VFS_CAP_REVISION_1 && revision != VFS_CAP_REVISION_2 &&
	     revision != VFS_CAP_REVISION_3))
		return false;  // the kernel refuses the exec itself
	// Capabilities for another user namespace's root count for no one here.
	if (revision == VFS_CAP_REVISION_3 && word(caps + 20) != 0)
		return false;
	if ((magic & VFS_CAP_FLAGS_EFFECTIVE) != 0)
		return true;
	struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct own[2] = {};
	if (syscall(SYS_capget, &header, own) != 0)
		return true;
	for (size_t i = 0; i < words; i++) {
		uint32_t permitted = word(caps + 4 + 8 * i), inheritable = word(caps + 8 + 8 * i);
		uint32_t bounding = 0;
		for (unsigned bit = 0; bit < 32; bit++)
			if (prctl(PR_CAPBSET_READ, 32 * i + bit, 0, 0, 0) == 1)
				bounding |= 1u << bit;
		uint32_t raised = (permitted & bounding) | (inheritable & own[i].inheritable);
		if (no_new_privs)
			raised &= own[i].permitted;
		if (raised != 0)
			return true;
	}
	return false;
}

static bool in_own_groups(gid_t gid)
{
	int n = getgroups(0, NULL);
	if (n <= 0)
		return false;
	gid_t *groups = static_cast<gid_t *>(allocate(static_cast<size_t>(n) * sizeof *groups));
	n = getgroups(n, groups);
	bool found = false;
	for (int i = 0; i < n && !found; i++)
		found = groups[i] == gid;
	free(groups);
	return found;
}

// Why the kernel would start the loader in secure-execution mode, where the
// dynamic linker loads no audit module of the caller's choosing; null if it
// would not.  As the kernel decides: a setuid or setgid bit counts unless
// the mount is nosuid or the caller asked for no new privileges, and makes
// the start privileged when the ids it gives differ from the caller's real
// ones, or (on newer kernels) change its effective user, or give it an
// effective group it is not in; file capabilities count, on a suid mount,
// when they raise anything for a caller that is not root.
static const char *privilege_of(int fd, const struct stat *st)
{
	struct statvfs mount;
	bool nosuid = fstatvfs(fd, &mount) == 0 && (mount.f_flag & ST_NOSUID) != 0;
	bool no_new_privs = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
	bool honoured = !nosuid && !no_new_privs;
	bool setuid = honoured && (st->st_mode & S_ISUID) != 0;
	bool setgid = honoured && (st->st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
	uid_t uid = setuid ? st->st_uid : geteuid();
	gid_t gid = setgid ? st->st_gid : getegid();
	if (uid != getuid() || uid != geteuid())
		return setuid ? "setuid" : "the caller's effective user is not its real one";
	if (gid != getgid() || (gid != getegid() && !in_own_groups(gid)))
		return setgid ? "setgid" : "the caller's effective group is not its real one";
	if (!nosuid && getuid() != 0 && capabilities_raise(fd, no_new_privs))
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

[[noreturn]] static void no_tracing_library(const char *loader, const struct processor *p,
					   const char *path, const char *problem)
{
	size_t len = QUOTED_SIZE(strlen(path)) + strlen(problem) + 64;
	char *text = static_cast<char *>(allocate(len));
	int n = snprintf(text, len, "no tracing library for %s: ", p->name);
	n += static_cast<int>(quote(text + n, path));
	snprintf(text + n, len - static_cast<size_t>(n), ": %s", problem);
	fail(loader, text);
}

// What LD_AUDIT cannot carry as it stands: the dynamic linker splits it at
// colons, expands dynamic string tokens ($ORIGIN, $LIB, $PLATFORM) in it,
// and passes over, without a word, a name of 255 bytes or more.
static void check_audit_path(const char *library)
{
	if (strchr(library, ':') != NULL)
		fail(library, "its path holds a colon, which LD_AUDIT cannot carry");
	if (strchr(library, '$') != NULL)
		fail(library, "its path holds a '$', which the dynamic linker would take for a token");
	if (strlen(library) > AUDIT_NAME_MAX)
		fail(library, "its path is longer than the 254 bytes LD_AUDIT carries");
}

// The tracing library for the loader's processor, checked as far as one
// can without loading it: the dynamic linker would pass over one it cannot
// load, and the loader would run untraced.
static char *tracing_library(const char *argv0, const char *loader, const struct processor *p,
			     struct stat *checked)
{
	char *dir = own_directory(argv0);
	char *path = join(dir, LIBRARY_DIR, p->directory);
	free(dir);
	char *library = join(path, LIBRARY_NAME, "");
	free(path);
	int fd = open(library, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		no_tracing_library(loader, p, library, strerror(errno));
	struct stat st = {};
	bool interpreted = false;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || elf_processor(fd, &st, false, &interpreted) != p) {
		int saved = S_ISDIR(st.st_mode) ? EISDIR : 0;
		close(fd);
		char problem[64];
		snprintf(problem, sizeof problem, "not an %s shared library", p->name);
		no_tracing_library(loader, p, library, saved != 0 ? strerror(saved) : problem);
	}
	close(fd);
	*checked = st;
	char *real = realpath(library, NULL);
	if (real == NULL)
		no_tracing_library(loader, p, library, strerror(errno));
	free(library);
	check_audit_path(real);
	return real;
}

// Whether path names the file the open descriptor fd is for.
static bool names_file_of(const char *path, int fd)
{
	struct stat named, open_file;
	return stat(path, &named) == 0 && fstat(fd, &open_file) == 0 &&
	       named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

// The descriptor the trace goes to: FILE, or standard error itself without
// FILE.  When FILE is the file standard error or standard output goes to,
// the trace shares that descriptor, so that the two interleave as written
// and nothing is cut short.
static int open_trace(const char *file)
{
	int fd;
	if (file == NULL || names_file_of(file, 2))
		fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
	else if (names_file_of(file, 1))
		fd = fcntl(1, F_DUPFD_CLOEXEC, 0);
	else
		fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0)
		fail(file != NULL ? file : "standard error", strerror(errno));
	return fd;
}

// Whether the dynamic linker reads this entry before the tracing library
// runs: such an entry cannot be lent to LD_AUDIT.
static bool read_by_dynamic_linker(const char *entry)
{
	return strncmp(entry, "LD_", 3) == 0 || strncmp(entry, "GLIBC_", 6) == 0 ||
	       strncmp(entry, "MALLOC_", 7) == 0;
}

static size_t count_entries(char **list)
{
	size_t n = 0;
	while (list[n] != NULL)
		n++;
	return n;
}

// The entry of the caller's to lend to LD_AUDIT, of those the dynamic
// linker does not read and that stand after the caller's last LD_AUDIT
// entry (so that the caller's audit modules come first and see the
// loader's bindings as they are): the shortest that the LD_AUDIT entry fits
// in, which the tracing library can then give back byte for byte where the
// kernel put it; else the shortest of all; n when there is none.
static size_t entry_to_lend(size_t n, size_t needed, bool *in_place)
{
	size_t after = 0;
	for (size_t i = 0; i < n; i++)
		if (strncmp(environ[i], AUDIT_VARIABLE, sizeof AUDIT_VARIABLE - 1) == 0)
			after = i + 1;
	size_t fitting = n, shortest = n;
	for (size_t i = after; i < n; i++) {
		if (read_by_dynamic_linker(environ[i]))
			continue;
		size_t len = strlen(environ[i]);
		if (shortest == n || len <= strlen(environ[shortest]))
			shortest = i;
		if (len >= needed && len <= sizeof AUDIT_VARIABLE - 1 + AUDIT_NAME_MAX &&
		    (fitting == n || len <= strlen(environ[fitting])))
			fitting = i;
	}
	*in_place = fitting != n;
	return fitting != n ? fitting : shortest;
}

// "LD_AUDIT=" and the library, as long as the entry it takes the place of
// when the two are to be swapped in place: slashes doubled at the front
// name the same file.
static char *audit_entry(const char *library, size_t len)
{
	size_t name = sizeof AUDIT_VARIABLE - 1, base = name + strlen(library);
	size_t pad = len > base ? len - base : 0;
	char *entry = static_cast<char *>(allocate(base + pad + 1));
	memcpy(entry, AUDIT_VARIABLE, name);
	memset(entry + name, '/', pad);
	memcpy(entry + name + pad, library, strlen(library) + 1);
	return entry;
}

// The caller's environment with one entry lent to LD_AUDIT, which the
// tracing library gives back before anything else reads it, or else with
// one more at the end.
static char **traced_environment(const char *library, struct handover *message)
{
	size_t n = count_entries(environ);
	char **env = static_cast<char **>(allocate((n + 2) * sizeof *env));
	for (size_t i = 0; i < n; i++)
		env[i] = environ[i];
	bool in_place = false;
	size_t slot = entry_to_lend(n, sizeof AUDIT_VARIABLE - 1 + strlen(library), &in_place);
	message->slot = static_cast<uint32_t>(slot);
	message->appended = slot == n;
	message->in_place = in_place;
	env[slot] = audit_entry(library, in_place ? strlen(environ[slot]) : 0);
	env[n + (slot == n)] = NULL;
	return env;
}

// The dynamic linker's own limits on audit modules, as it applies them to
// the environment the loader is started with: every LD_AUDIT entry that is
// not empty is one of at most 16 lists, and every name in them (split at
// colons, 1 to 254 bytes) takes one of the 16 link-map namespaces that
// glibc.rtld.nns (4 unless set) leaves over.  Past either, the dynamic
// linker ends the start itself.
#define AUDIT_LISTS_MAX 16u
#define NAMESPACES 16u
#define TUNABLES_VARIABLE "GLIBC_TUNABLES="
#define NAMESPACES_TUNABLE "glibc.rtld.nns"

static unsigned count_audit_names(const char *list)
{
	unsigned n = 0;
	while (*list != '\0') {
		size_t len = strcspn(list, ":");
		if (len > 0 && len <= AUDIT_NAME_MAX)
			n++;
		list += len;
		if (*list == ':')
			list++;
	}
	return n;
}

// A tunable's number as the dynamic linker reads it: blanks first, an
// optional sign, a C prefix for hexadecimal or octal, and whatever follows
// the digits ignored; false for no digits or more than 64 bits.
static bool tunable_number(const char *text, unsigned long long *value)
{
	while (*text == ' ' || *text == '\t')
		text++;
	bool negative = *text == '-';
	if (*text == '+' || *text == '-')
		text++;
	unsigned base = 10;
	if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		base = 16;
		text += 2;
	} else if (text[0] == '0') {
		base = 8;
	}
	unsigned long long n = 0;
	const char *digits = text;
	for (;; text++) {
		unsigned d;
		if (*text >= '0' && *text <= '9')
			d = static_cast<unsigned>(*text - '0');
		else if (*text >= 'a' && *text <= 'f')
			d = static_cast<unsigned>(*text - 'a' + 10);
		else if (*text >= 'A' && *text <= 'F')
			d = static_cast<unsigned>(*text - 'A' + 10);
		else
			break;
		if (d >= base)
			break;
		if (n > (~0ull - d) / base)
			return false;
		n = n * base + d;
	}
	if (text == digits)
		return false;
	*value = negative ? 0 - n : n;
	return true;
}

// glibc.rtld.nns as the dynamic linker takes it: the last valid setting
// (1 to 16) of every GLIBC_TUNABLES entry in turn.
static unsigned namespaces_reserved(char **env)
{
	unsigned nns = 4;
	for (size_t i = 0; env[i] != NULL; i++) {
		if (strncmp(env[i], TUNABLES_VARIABLE, sizeof TUNABLES_VARIABLE - 1) != 0)
			continue;
		for (const char *at = env[i] + sizeof TUNABLES_VARIABLE - 1; *at != '\0';) {
			size_t len = strcspn(at, ":");
			size_t name = sizeof NAMESPACES_TUNABLE - 1;
			unsigned long long value = 0;
			if (len > name && strncmp(at, NAMESPACES_TUNABLE "=", name + 1) == 0 &&
			    tunable_number(at + name + 1, &value) && value >= 1 && value <= NAMESPACES)
				nns = static_cast<unsigned>(value);
			at += len;
			if (*at == ':')
				at++;
		}
	}
	return nns;
}

// A start whose dynamic linker would have no room for the tracing library
// is refused: it would end the start with its own error instead.
static void check_audit_room(const char *loader, char **env)
{
	unsigned lists = 0, names = 0;
	for (size_t i = 0; env[i] != NULL; i++) {
		if (strncmp(env[i], AUDIT_VARIABLE, sizeof AUDIT_VARIABLE - 1) != 0 ||
		    env[i][sizeof AUDIT_VARIABLE - 1] == '\0')
			continue;
		lists++;
		names += count_audit_names(env[i] + sizeof AUDIT_VARIABLE - 1);
	}
	char problem[192];
	unsigned nns = namespaces_reserved(env);
	if (lists > AUDIT_LISTS_MAX) {
		snprintf(problem, sizeof problem,
			 "no audit module is left for the trace: the dynamic linker takes at most %u "
			 "LD_AUDIT entries, and the caller's environment holds %u",
			 AUDIT_LISTS_MAX, lists - 1);
		fail(loader, problem);
	}
	if (names > NAMESPACES - nns) {
		snprintf(problem, sizeof problem,
			 "no audit module is left for the trace: the dynamic linker supports %u audit modules with "
			 "glibc.rtld.nns=%u, and the caller's LD_AUDIT names %u",
			 NAMESPACES - nns, nns, names - 1);
		fail(loader, problem);
	}
}

// Whether path, if it exists, is the file st describes.
static bool is_file(const char *path, const struct stat *st)
{
	struct stat named;
	return stat(path, &named) == 0 && named.st_dev == st->st_dev && named.st_ino == st->st_ino;
}

// A trace file that is the loader or a tracing library (the one handed
// over, or the other processor's beside it) would be overwritten by the
// very start it traces: refused before anything is opened for writing, the
// file left as it is.
static void check_trace_file(const char *file, const struct stat *loader, const char *argv0)
{
	if (file == NULL)
		return;
	if (is_file(file, loader))
		fail(file, "is the loader, which the trace would overwrite");
	char *dir = own_directory(argv0);
	for (const struct processor &p : processors) {
		char *path = join(dir, LIBRARY_DIR, p.directory);
		char *library = join(path, LIBRARY_NAME, "");
		free(path);
		struct stat st;
		bool same = stat(library, &st) == 0 && is_file(file, &st);
		free(library);
		if (same) {
			char problem[96];
			snprintf(problem, sizeof problem, "is the tracing library for %s, which the trace would overwrite",
				 p.name);
			free(dir);
			fail(file, problem);
		}
	}
	free(dir);
}

// The loader and the tracing library are checked once more just before the
// exec: what the dynamic linker loads is then the file that was checked.
static void check_unchanged(const char *loader, const struct stat *loader_st, const char *library,
			    const struct stat *library_st, const struct processor *p)
{
	if (!is_file(loader, loader_st))
		fail(loader, "changed while zelk-trace checked it");
	int fd = open(library, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	bool interpreted = false;
	bool same = fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == library_st->st_dev &&
		    st.st_ino == library_st->st_ino && elf_processor(fd, &st, false, &interpreted) == p;
	if (fd >= 0)
		close(fd);
	if (!same)
		fail(library, "changed while zelk-trace checked it");
}

// The highest descriptor number below the limit that is not open.
static int highest_free_descriptor(void)
{
	struct rlimit limit;
	rlim_t top = HANDOVER_HIGHEST_FD;
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top)
		top = limit.rlim_cur;
	for (int fd = static_cast<int>(top) - 1; fd >= 0; fd--)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
			return fd;
	fail(NULL, "no descriptor is free for the trace");
}

static void bind_handover_name(int sock)
{
	for (unsigned n = 0;; n++) {
		struct sockaddr_un address = {};
		address.sun_family = AF_UNIX;
		int len = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, HANDOVER_NAME "%d/%u",
				   static_cast<int>(getpid()), n);
		socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
							 static_cast<size_t>(len));
		if (bind(sock, reinterpret_cast<struct sockaddr *>(&address), size) == 0)
			return;
		if (errno != EADDRINUSE || n == 1000)
			fail("cannot hand the trace over", strerror(errno));
	}
}

// Leaves the message and the trace descriptor where the tracing library
// finds them after the exec, and closes everything else of zelk-trace's.
static void hand_over(struct handover *message, const char *entry, const char *loader,
		      const char *target, const char *note, int trace_fd)
{
	message->entry_size = static_cast<uint32_t>(strlen(entry) + 1);
	message->loader_size = static_cast<uint32_t>(strlen(loader) + 1);
	message->target_size = static_cast<uint32_t>(strlen(target) + 1);
	message->note_size = static_cast<uint32_t>(strlen(note) + 1);
	size_t size = sizeof *message + message->entry_size + message->loader_size +
		      message->target_size + message->note_size;
	char *data = static_cast<char *>(allocate(size));
	memcpy(data, message, sizeof *message);
	char *at = data + sizeof *message;
	memcpy(at, entry, message->entry_size);
	memcpy(at += message->entry_size, loader, message->loader_size);
	memcpy(at += message->loader_size, target, message->target_size);
	memcpy(at + message->target_size, note, message->note_size);

	int pair[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
		fail("cannot hand the trace over", strerror(errno));
	bind_handover_name(pair[1]);
	int buffer = static_cast<int>(2 * size + 4096);
	setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
	setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
	struct iovec iov = {data, size};
	union {
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} control = {};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control.buf;
	msg.msg_controllen = sizeof control.buf;
	struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
	cmsg->cmsg_level = SOL_SOCKET;
	cmsg->cmsg_type = SCM_RIGHTS;
	cmsg->cmsg_len = CMSG_LEN(sizeof trace_fd);
	memcpy(CMSG_DATA(cmsg), &trace_fd, sizeof trace_fd);
	if (sendmsg(pair[0], &msg, 0) != static_cast<ssize_t>(size))
		fail("cannot hand the trace over", strerror(errno));
	free(data);
	close(pair[0]);
	close(trace_fd);
	// Kept across the exec, high above the caller's descriptors.
	int high = highest_free_descriptor();
	if (dup2(pair[1], high) < 0)
		fail("cannot hand the trace over", strerror(errno));
	close(pair[1]);
}

int main(int argc, char **argv)
{
	const char *file = NULL;
	int first = 1;
	for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; first++) {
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
	// Not to wait on a FIFO: only a regular file is taken.
	int fd = open(loader, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		fail(loader, strerror(errno));
	struct stat st;
	const struct processor *p = check_loader(loader, fd, &st);
	const char *privilege = privilege_of(fd, &st);
	const char *not_zelk = not_a_zelk_loader(fd, p->elf_class == ELFCLASS64);
	close(fd);
	if (privilege != NULL) {
		char problem[128];
		snprintf(problem, sizeof problem,
			 "starts with privileges (%s), where nothing can be preloaded", privilege);
		fail(loader, problem);
	}
	struct stat library_st;
	char *library = tracing_library(argv[0], loader, p, &library_st);
	struct handover message = {};
	message.magic = HANDOVER_MAGIC;
	char **env = traced_environment(library, &message);
	check_audit_room(loader, env);
	check_trace_file(file, &st, argv[0]);
	int trace_fd = open_trace(file);

	char *note = NULL;
	if (not_zelk != NULL && asprintf(&note, "not a zelk loader: %s; started all the same", not_zelk) < 0)
		fail(NULL, strerror(ENOMEM));
	const char *lent = message.appended ? "" : environ[message.slot];
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	message.start_sec = static_cast<uint32_t>(now.tv_sec);
	message.start_nsec = static_cast<uint32_t>(now.tv_nsec);
	hand_over(&message, lent, loader, file != NULL ? file : "standard error", note != NULL ? note : "",
		  trace_fd);
	free(note);
	check_unchanged(loader, &st, library, &library_st, p);
	execve(loader, argv + first, env);
	fail(loader, strerror(errno));
}
