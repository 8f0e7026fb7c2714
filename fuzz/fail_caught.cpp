// SPDX-License-Identifier: MIT
#include "fail_caught.h"

#include <stdio.h>

#include "fail.h"

// Formats a refusal into a shared buffer before jumping, since longjmp never comes back here.
jmp_buf fuzz_refused;
char fuzz_refusal[512];

void fail(const char *subject, const char *problem)
{
	// Text past 511 bytes is cut.
	if (subject != NULL)
		(void)snprintf(fuzz_refusal, sizeof fuzz_refusal, "%s: %s", subject, problem);
	else
		(void)snprintf(fuzz_refusal, sizeof fuzz_refusal, "%s", problem);
	longjmp(fuzz_refused, 1);
}
