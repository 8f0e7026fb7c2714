// SPDX-License-Identifier: MIT
// The dynamic linker's own limits on audit modules, as it applies them to
// the environment the loader is started with.
#pragma once

// The longest name of an audit module it loads; a longer one it passes
// over without a word.
#define AUDIT_NAME_MAX 254

// A start whose dynamic linker would have no room for the tracing library
// fails here: the dynamic linker would end it with its own error instead.
void check_audit_room(const char *loader, char **env);
