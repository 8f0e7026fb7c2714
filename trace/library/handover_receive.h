// SPDX-License-Identifier: MIT
// The tracing library's end of the hand-over.
#pragma once

// The socket zelk-trace left open for this process, or -1: then the
// process was not started by zelk-trace.
int find_handover_socket(void);

// Takes the trace descriptor and the caller's lent entry from the socket,
// puts the entry back and writes the trace's first lines; the trace then
// takes the socket's place.  False where the message is not one zelk-trace
// sent; a trace that cannot be written ends the process.
bool take_handover(int sock);

// What zelk-trace could not hand over, or a trace that cannot be written:
// one line, of the subject (if any) and the problem, and the loader does
// not run.
[[noreturn]] void refuse(const char *subject, const char *problem);
