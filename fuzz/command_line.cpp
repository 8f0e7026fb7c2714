// SPDX-License-Identifier: MIT
// zelk-trace's command line, whatever the arguments (the input's bytes,
// split at NULs), against its manual page: options come before the loader,
// -o FILE (the last one counts) and --, which ends them; "-" alone is no
// option; anything else that starts with '-' there, or no loader, is
// refused with the usage line.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "command_line.h"
#include "fail_caught.h"

static const char USAGE[] = "usage: zelk-trace [-o FILE] LOADER [ARGUMENT...]";

// The loader's index as the manual page reads the arguments, and -o's
// FILE; 0 for a command line it refuses.
static int expected_loader(int argc, char **argv, const char **file)
{
	*file = NULL;
	int i = 1;
	while (i < argc && argv[i][0] == '-' && strcmp(argv[i], "-") != 0) {
		if (strcmp(argv[i], "--") == 0) {
			i++;
			break;
		}
		if (strcmp(argv[i], "-o") != 0 || i + 1 >= argc)
			return 0;
		*file = argv[i + 1];
		i += 2;
	}
	return i < argc ? i : 0;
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
	const char *file = NULL;
	int loader = expected_loader(n, argv, &file);
	if (setjmp(fuzz_refused) != 0) {
		if (loader != 0 || strcmp(fuzz_refusal, USAGE) != 0)
			abort();
	} else {
		struct command_line line = parse_command_line(n, argv);
		if (line.loader_argv != argv + loader || line.trace_file != file)
			abort();
	}
	free(argv);
	free(bytes);
	return 0;
}
