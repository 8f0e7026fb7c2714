// SPDX-License-Identifier: MIT
#include "fail.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../quote.h"

// The subject first, as the line says it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void fail(const char *subject, const char *problem)
{
	size_t len = subject != NULL ? strlen(subject) : 0;
	// Plain malloc rather than allocate, which would call back into fail when memory runs out.
	// Without the buffer, the problem is still printed, only without its subject.
	char *quoted = static_cast<char *>(malloc(QUOTED_SIZE(len)));
	if (subject != NULL && quoted != NULL) {
		quote(quoted, subject);
		(void)fprintf(stderr, "zelk-trace: %s: %s\n", quoted, problem);
	} else {
		(void)fprintf(stderr, "zelk-trace: %s\n", problem);
	}
	free(quoted);
	exit(2);
}
