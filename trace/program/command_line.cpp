// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <stddef.h>
#include <string.h>

#include "fail.h"

// Splits the arguments into the options and the loader's own command line, which starts at the
// first word that is not an option.
static const char USAGE[] = "usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]";

struct command_line parse_command_line(int argc, char **argv)
{
	struct command_line line = {NULL, NULL};
	int first = 1;
	// A lone "-" ends the options as well, and is taken as the loader.
	for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; first++) {
		if (strcmp(argv[first], "--") == 0) {
			first++;
			break;
		}
		if (strcmp(argv[first], "-o") == 0 && first + 1 < argc)
			line.trace_file = argv[++first];
		else
			fail(NULL, USAGE);
	}
	if (first >= argc)
		fail(NULL, USAGE);
	line.loader_argv = argv + first;
	return line;
}
