// SPDX-License-Identifier: MIT
// The dynamic linker's own limits on audit modules, as it applies them to
// the environment the loader is started with.
#pragma once

// The longest name of an audit module it loads; a longer one it passes
// over without a word.
#define AUDIT_NAME_MAX 254

// The audit lists a program names itself (DT_AUDIT, DT_DEPAUDIT), which
// the dynamic linker loads along with LD_AUDIT's, and the names in them.
struct audit_lists {
	unsigned lists;
	unsigned names;
};

// Those of the program open at fd; none where it has no dynamic section.
struct audit_lists program_audit_lists(int fd);

// A start whose dynamic linker would have no room for the tracing library,
// besides the caller's audit modules and the program's own, fails here: the
// dynamic linker would end it with its own error instead.
void check_audit_room(const char *loader, char **env, const struct audit_lists *own);
