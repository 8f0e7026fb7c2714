// SPDX-License-Identifier: MIT
// Lending one entry of the caller's environment to LD_AUDIT: the loader is
// started with as many entries as the caller gave it, and the tracing
// library gives the lent one back before anything else reads it.
#pragma once

#include "../handover.h"

// The caller's environment with one entry lent to LD_AUDIT naming the
// library, or else with one more at the end; the message records which.
char **traced_environment(const char *library, struct handover *message);
