// SPDX-License-Identifier: MIT
// Privileged starts that only a raw file system or a caller's own groups
// show: zelk-trace refuses every start the kernel makes a secure one (the
// dynamic linker then loads no audit module), and traces the others as the
// plain start runs.

#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "trace_tool_test.h"

namespace {

const char SETPRIV[] = "/usr/bin/setpriv";

// The first of paths that can be executed, or "".
std::string found(std::initializer_list<const char *> paths)
{
	for (const char *path : paths)
		if (access(path, X_OK) == 0)
			return path;
	return "";
}

std::string shell_quoted(const std::string &text)
{
	std::string quoted = "'";
	for (char c : text)
		quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return quoted + "'";
}

class TracePrivilegeTest : public TraceToolTest {
protected:
	std::string refusal(const std::string &loader, const std::string &privilege) const
	{
		return "zelk-trace: " + loader + ": starts with privileges (" + privilege +
		       "), where nothing can be preloaded\n";
	}
};
ZELK_FOR_BOTH_BUILDS(TracePrivilegeTest);

// setcap and the kernel's setxattr write revision 2 or 3 alone; revision 1,
// and attributes of the wrong size, come from a file system written raw.
// The kernel applies revision 1 at exec, but shows it to no reader, and
// refuses the exec of a file whose attribute has the wrong size: zelk-trace
// refuses every attribute the kernel hides, whatever it holds.
TEST_P(TracePrivilegeTest, CapabilitiesOnlyARawFileSystemHoldsAreRefused)
{
	std::string why = use_privileged_root();
	if (!why.empty())
		GTEST_SKIP() << why << " (and to mount a file system image)";
	std::string mke2fs = found({"/usr/sbin/mke2fs", "/sbin/mke2fs"});
	std::string debugfs = found({"/usr/sbin/debugfs", "/sbin/debugfs"});
	std::string unshare = found({"/usr/bin/unshare"});
	if (mke2fs.empty() || debugfs.empty())
		GTEST_SKIP() << "mke2fs and debugfs are not installed (e2fsprogs)";
	if (unshare.empty() || access(SETPRIV, X_OK) != 0)
		GTEST_SKIP() << "unshare and setpriv are not installed (util-linux)";
	std::string tool = place_trace_tool();
	// What the image holds: the loader and, at its location, the runtime
	// that reports.
	std::string tree = at("tree");
	copy_file(build().loader, tree + "/bin/" + build().name);
	copy_file(build().report_entry, tree + "/bin/" + install_relative_path(build()));
	make_dirs(at("out"));
	chmod(at("out").c_str(), 0777);
	std::string trace = at("out/trace.txt");
	const uint32_t raw = 1U << CAP_NET_RAW;
	enum Plain { SECURE, NOT_SECURE, EXEC_REFUSED };
	struct Case {
		const char *what;
		std::vector<uint32_t> words;  // the attribute, little-endian words
		Plain plain;                  // the plain start, as the kernel makes it
		bool refused;
	} cases[] = {
	    {"revision 1, effective, cap_net_raw permitted",
	     {VFS_CAP_REVISION_1 | VFS_CAP_FLAGS_EFFECTIVE, raw, 0}, SECURE, true},
	    {"revision 1, cap_net_raw permitted", {VFS_CAP_REVISION_1, raw, 0}, SECURE, true},
	    // What the kernel hides cannot be weighed: refused all the same.
	    {"revision 1, cap_net_raw inheritable only", {VFS_CAP_REVISION_1, 0, raw}, NOT_SECURE, true},
	    {"revision 2 in revision 1's size", {VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, raw, 0},
	     EXEC_REFUSED, true},
	    {"revision 1 in revision 2's size",
	     {VFS_CAP_REVISION_1 | VFS_CAP_FLAGS_EFFECTIVE, raw, 0, 0, 0}, EXEC_REFUSED, true},
	    {"revision 3 in revision 2's size",
	     {VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE, raw, 0, 0, 0}, EXEC_REFUSED, true},
	    {"revision 2, effective, cap_net_raw permitted",
	     {VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, raw, 0, 0, 0}, SECURE, true},
	    {"revision 2, cap_net_raw inheritable only", {VFS_CAP_REVISION_2, 0, raw, 0, 0}, NOT_SECURE, false},
	};
	RowsNotRun not_run;
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string name = "case" + std::to_string(n++);
		std::string image = at(name + ".img"), attribute = at(name + ".cap"), mount_point = at(name);
		make_dirs(mount_point);
		std::ofstream(attribute, std::ios::binary)
		    .write(reinterpret_cast<const char *>(c.words.data()),
			   static_cast<std::streamsize>(c.words.size() * sizeof c.words[0]));
		command_output(mke2fs + " -q -t ext2 -d " + shell_quoted(tree) + " " + shell_quoted(image) + " 4M 2>&1");
		command_output(debugfs + " -w -R " +
			       shell_quoted("ea_set -f " + attribute + " /bin/" + build().name + " security.capability") +
			       " " + shell_quoted(image) + " 2>&1");
		// Mounted in a mount namespace of the start's own, then uid 65534.
		std::string loader = mount_point + "/bin/" + build().name;
		auto mounted = [&](std::vector<std::string> argv) {
			Launch launch;
			launch.cwd = root;
			launch.program = unshare;
			launch.argv = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
				       "mount -o loop,ro \"$1\" \"$2\" || exit 1; shift 2; exec \"$@\"", "sh", image,
				       mount_point, SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
			launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
			return run(launch);
		};
		Outcome probe = mounted({"/bin/true"});
		if (probe.status != 0) {
			note_not_run(not_run, c.what, "no file system image can be mounted here: " + probe.err);
			continue;
		}
		Outcome plain = mounted({loader, "x"});
		if (c.plain == EXEC_REFUSED) {
			EXPECT_NE(plain.status, 0);
			EXPECT_NE(plain.err.find("Invalid argument"), std::string::npos) << plain.err;
		} else {
			EXPECT_EQ(report_value(parse_report(plain.out), "secure"), c.plain == SECURE ? "1" : "0")
			    << plain.err;
		}
		unlink(trace.c_str());
		Outcome traced = mounted({tool, "-o", trace, loader, "x"});
		if (c.refused) {
			EXPECT_EQ(traced.err, refusal(loader, "file capabilities"));
			EXPECT_EQ(traced.status, 2);
			EXPECT_EQ(traced.out, "");
		} else {
			expect_traced_as_plain(plain, traced, trace, loader);
		}
	}
	skip_if_rows_not_run(not_run);
}

// A setgid loader of the caller's real group, its effective group another:
// the kernel starts it with privileges only where the group is not among
// the caller's own (newer kernels; older ones never), and zelk-trace
// refuses exactly where either would.  The group is found wherever it lies
// among the caller's groups.
TEST_P(TracePrivilegeTest, SetgidToTheRealGroupIsJudgedByTheCallersGroups)
{
	std::string why = use_privileged_root();
	if (!why.empty())
		GTEST_SKIP() << why;
	if (access(SETPRIV, X_OK) != 0)
		GTEST_SKIP() << "no " << SETPRIV << " (util-linux)";
	std::string tool = place_trace_tool();
	make_dirs(at("out"));
	chmod(at("out").c_str(), 0777);
	std::string trace = at("out/trace.txt");
	const gid_t real = 1000, effective = 65534;
	struct Case {
		const char *what;
		gid_t file_group;
		const char *groups;  // for setpriv
		std::string refusal;  // "" when traced
		bool by_kernel = false;  // the kernel's own verdict differs between versions
	} cases[] = {
	    {"the real group the last of the caller's groups", real, "--groups=5,1000", ""},
	    {"the real group the first of the caller's groups", real, "--groups=1000,2000", ""},
	    {"the real group the caller's only one", real, "--groups=1000", ""},
	    {"the real group not among the caller's groups", real, "--groups=5", "setgid", true},
	    {"no groups of the caller's", real, "--clear-groups", "setgid", true},
	    {"the effective group, the real one among the caller's", effective, "--groups=1000", "setgid"},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string loader = place_reporting_loader("case" + std::to_string(n++) + "/bin/" + build().name);
		ASSERT_EQ(chown(loader.c_str(), 0, c.file_group), 0);
		ASSERT_EQ(chmod(loader.c_str(), 02755), 0);
		auto started = [&](std::vector<std::string> argv) {
			Launch launch;
			launch.cwd = root;
			launch.program = SETPRIV;
			launch.argv = {"setpriv", "--rgid=" + std::to_string(real), "--egid=" + std::to_string(effective),
				       c.groups, "--"};
			launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
			return run(launch);
		};
		Outcome plain = started({loader, "x"});
		std::string secure = report_value(parse_report(plain.out), "secure");
		if (!c.by_kernel) {
			EXPECT_EQ(secure, c.refusal.empty() ? "0" : "1") << plain.err;
		}
		unlink(trace.c_str());
		Outcome traced = started({tool, "-o", trace, loader, "x"});
		if (c.refusal.empty()) {
			expect_traced_as_plain(plain, traced, trace, loader);
		} else {
			EXPECT_EQ(traced.err, refusal(loader, c.refusal));
			EXPECT_EQ(traced.status, 2);
			EXPECT_EQ(traced.out, "");
		}
	}
}

}  // namespace
