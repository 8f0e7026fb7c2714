// SPDX-License-Identifier: MIT
// zelk-trace [-o FILE] LOADER [ARGUMENT...]
#pragma once

struct command_line {
	const char *trace_file;  // FILE, or null for standard error
	char **loader_argv;      // LOADER and its arguments, as argv is
};

// The command line's parts; a wrong one fails with the usage line.
struct command_line parse_command_line(int argc, char **argv);
