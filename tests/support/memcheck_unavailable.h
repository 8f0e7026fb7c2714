// SPDX-License-Identifier: MIT
// Whether valgrind's memcheck can start a processor's programs here.
#pragma once

#include <string>

#include "harness.h"

// Why memcheck cannot start a program of build's processor here, or ""
// where it can.  valgrind must redirect functions of the dynamic linker by
// its symbols; for i386 on amd64 they come with libc6-dbg:i386, which an
// amd64 build daemon's chroot cannot install.
std::string memcheck_unavailable(const Build &build);
