// SPDX-License-Identifier: MIT
#include "privilege.h"

#include <errno.h>
#include <linux/capability.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fail.h"
#include "little_endian.h"

// The security.capability attribute, as the kernel lays it out: the magic
// and flags word, a permitted and an inheritable word for each 32
// capabilities, and (from revision 3) the root user of its namespace.
#define CAPS_PERMITTED(i) (4 + 8 * (i))
#define CAPS_INHERITABLE(i) (8 + 8 * (i))
#define CAPS_ROOT_ID 20

// The attribute's size in its revision, or 0 for a revision the kernel
// does not know.
static ssize_t caps_size(uint32_t revision)
{
	switch (revision) {
	case VFS_CAP_REVISION_1:
		return XATTR_CAPS_SZ_1;
	case VFS_CAP_REVISION_2:
		return XATTR_CAPS_SZ_2;
	case VFS_CAP_REVISION_3:
		return XATTR_CAPS_SZ_3;
	default:
		return 0;
	}
}

// The bounding set's word of capabilities from 32 * word on.
static uint32_t bounding_word(size_t word)
{
	uint32_t bounding = 0;
	for (unsigned bit = 0; bit < 32; bit++)
		if (prctl(PR_CAPBSET_READ, 32 * word + bit, 0, 0, 0) == 1)
			bounding |= 1U << bit;
	return bounding;
}

// The permitted set the exec would give, word by word (the file's
// permitted set within the bounding set, and its inheritable set within the
// caller's), beside the caller's own permitted set.
struct exec_grant {
	uint32_t granted[2];
	uint32_t own_permitted[2];
};

// False when the caller's own sets cannot be read.
static bool exec_grants(const unsigned char *caps, size_t words, struct exec_grant *grant)
{
	struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct own[2] = {};
	if (syscall(SYS_capget, &header, own) != 0)
		return false;
	for (size_t i = 0; i < words; i++) {
		uint32_t permitted = read_le32(caps + CAPS_PERMITTED(i));
		uint32_t inheritable = read_le32(caps + CAPS_INHERITABLE(i));
		grant->granted[i] = (permitted & bounding_word(i)) | (inheritable & own[i].inheritable);
		grant->own_permitted[i] = own[i].permitted;
	}
	return true;
}

// With the effective bit, the kernel must grant every capability the file
// permits, and refuses the exec (EPERM) where it cannot: the exec then
// fails as it would without the trace.  Without it, what counts is a
// permitted set that would not be empty; with no new privileges, only what
// the caller had.
static bool exec_raises(const unsigned char *caps, size_t words, bool effective, bool no_new_privs)
{
	struct exec_grant grant = {};
	if (!exec_grants(caps, words, &grant))
		return true;
	for (size_t i = 0; i < words; i++) {
		uint32_t permitted = read_le32(caps + CAPS_PERMITTED(i));
		uint32_t kept = no_new_privs ? grant.own_permitted[i] : ~0U;
		if (effective && (permitted & ~grant.granted[i]) != 0)
			return false;
		if (!effective && (grant.granted[i] & kept) != 0)
			return true;
	}
	return effective;
}

// Whether the file's capabilities, as the kernel applies them at exec,
// raise anything.
static bool capabilities_raise(int fd, bool no_new_privs)
{
	unsigned char caps[XATTR_CAPS_SZ_3];
	ssize_t size = fgetxattr(fd, "security.capability", caps, sizeof caps);
	// The kernel shows no attribute of revision 1, nor one of the wrong
	// size, yet applies the first at exec: what it hides may raise.
	if (size < 0 && errno == EINVAL)
		return true;
	if (size < 4)
		return false;
	uint32_t magic = read_le32(caps);
	uint32_t revision = magic & VFS_CAP_REVISION_MASK;
	if (size != caps_size(revision))
		return false;  // the kernel refuses the exec itself
	// Capabilities for another user namespace's root count for no one here.
	if (revision == VFS_CAP_REVISION_3 && read_le32(caps + CAPS_ROOT_ID) != 0)
		return false;
	size_t words = revision == VFS_CAP_REVISION_1 ? 1 : 2;
	return exec_raises(caps, words, (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0, no_new_privs);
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

// As the kernel decides: a setuid or setgid bit counts unless the mount is
// nosuid or the caller asked for no new privileges, and makes the start
// privileged when the ids it gives differ from the caller's real ones, or
// (on newer kernels) change its effective user, or give it an effective
// group it is not in; file capabilities count, on a suid mount, when they
// raise anything for a caller that is not root.
const char *privilege_of(int fd, const struct stat *st)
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
