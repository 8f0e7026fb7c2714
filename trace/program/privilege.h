// SPDX-License-Identifier: MIT
// Whether the kernel would start the loader in secure-execution mode, where
// the dynamic linker loads no audit module of the caller's choosing.
#pragma once

#include <sys/stat.h>

// Why the start would be privileged ("setuid", "setgid", "file
// capabilities", or the caller's own ids); null if it would not.
const char *privilege_of(int fd, const struct stat *st);
