// SPDX-License-Identifier: MIT
// zelk-trace's fail(), allocate() and join() for a fuzz target: a refusal
// returns to the target instead of ending the process.
#pragma once

#include <setjmp.h>

// Set by the target before it calls the code under test; fail() jumps
// back to it with 1.
extern jmp_buf fuzz_refused;
// The line the refusal would have written, without "zelk-trace: ".
extern char fuzz_refusal[512];
