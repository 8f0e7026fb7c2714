// SPDX-License-Identifier: MIT
// zelk-trace's command line, whatever the arguments (the input's bytes,
// split at NULs): it is refused with the usage line, or names a loader
// among the arguments, with everything after it the loader's, and -o's
// FILE the argument after a -o before it.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "command_line.h"
#include "fail_caught.h"

static const char USAGE[] = "usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]";

static void check(int argc, char **argv, const struct command_line *line)
{
	int loader = static_cast<int>(line->loader_argv - argv);
	if (loader < 1 || loader >= argc)
		abort();
	if (line->trace_file == NULL)
		return;
	int file = 0;
	while (file < loader && argv[file] != line->trace_file)
		file++;
	if (file < 2 || file >= loader || strcmp(argv[file - 1], "-o") != 0)
		abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *bytes = static_cast<char *>(malloc(size + 1));
	memcpy(bytes, data, size);
	bytes[size] = '\0';
	int argc = 1;
	for (size_t i = 0; i < size; i++)
		argc += bytes[i] == '\0';
	argc += size > 0;
	char **argv = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof *argv));
	static char name[] = "zelk-trace";
	argv[0] = name;
	int n = 1;
	for (size_t at = 0; size > 0 && at <= size; at += strlen(bytes + at) + 1)
		argv[n++] = bytes + at;
	if (setjmp(fuzz_refused) != 0) {
		if (strcmp(fuzz_refusal, USAGE) != 0)
			abort();
	} else {
		struct command_line line = parse_command_line(n, argv);
		check(n, argv, &line);
	}
	free(argv);
	free(bytes);
	return 0;
}
