// SPDX-License-Identifier: MIT
#include "fail_caught.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fail.h"

jmp_buf fuzz_refused;
char fuzz_refusal[512];

void fail(const char *subject, const char *problem)
{
	if (subject != NULL)
		(void)snprintf(fuzz_refusal, sizeof fuzz_refusal, "%s: %s", subject, problem);
	else
		(void)snprintf(fuzz_refusal, sizeof fuzz_refusal, "%s", problem);
	longjmp(fuzz_refused, 1);
}

void *allocate(size_t size)
{
	void *p = malloc(size);
	if (p == NULL)
		fail(NULL, "Cannot allocate memory");
	return p;
}

char *join(const char *first, const char *second, const char *third)
{
	size_t len = strlen(first) + strlen(second) + strlen(third) + 1;
	char *joined = static_cast<char *>(allocate(len));
	(void)snprintf(joined, len, "%s%s%s", first, second, third);
	return joined;
}
