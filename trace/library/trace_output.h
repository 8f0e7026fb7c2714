// SPDX-License-Identifier: MIT
// The trace: the descriptor zelk-trace handed over, and its lines.
#pragma once

#include <time.h>

// One step: "zelk-trace: " and the quoted text, written whole (a write that
// would block waits, an interrupted one goes on); false where the file
// refuses it for good.
bool write_line(int fd, const char *text);

// The trace goes to fd from now on, its times counted from the start
// zelk-trace stamped; false if fd cannot be told apart from another.
bool begin_trace(int fd, const struct timespec *started);

// Whether this process is still traced.  A process forked before the
// hand-over (by a candidate's constructor) is not the one zelk-trace
// started: its trace ends there, and it lets go of the descriptor.
bool tracing(void);

// One line of the trace; where it cannot be written, the trace ends.
__attribute__((format(printf, 1, 2))) void report(const char *format, ...);

// The trace ends here: its descriptor closed, if still its own.
void stop_tracing(void);

long long microseconds_since_start(void);
