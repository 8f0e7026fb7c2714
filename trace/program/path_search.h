// SPDX-License-Identifier: MIT
// Finding programs as a shell would, and zelk-trace's own place.
#pragma once

// name as execvp(3) finds it, in memory of its own; fails where it does
// not.
char *find_on_path(const char *name);

// The directory zelk-trace itself lies in, every link resolved, in memory
// of its own.
char *own_directory(const char *argv0);
