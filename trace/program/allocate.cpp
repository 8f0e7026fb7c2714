// SPDX-License-Identifier: MIT
// Memory that zelk-trace cannot do without: an allocation that fails ends
// the start as fail() does.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fail.h"

void *allocate(size_t size)
{
	void *p = malloc(size);
	if (p == NULL)
		fail(NULL, strerror(ENOMEM));
	return p;
}

char *join(const char *first, const char *second, const char *third)
{
	size_t len = strlen(first) + strlen(second) + strlen(third) + 1;
	char *joined = static_cast<char *>(allocate(len));
	(void)snprintf(joined, len, "%s%s%s", first, second, third);
	return joined;
}
