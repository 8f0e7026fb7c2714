// SPDX-License-Identifier: MIT
// The caller's environment entry that zelk-trace lent to LD_AUDIT, given
// back.
#pragma once

#include "../handover.h"

// The caller's entry goes back into the slot zelk-trace lent to LD_AUDIT,
// in the very array the kernel laid out, so that the environment ends
// where the auxiliary vector begins, as in a start without the trace.  An
// entry lent in place goes back into the kernel's own string only once the
// dynamic linker is done with LD_AUDIT (give_back_lent_entry); until then
// the slot still names that string, which reads as the LD_AUDIT entry.  An
// entry not lent in place goes back at once, as a copy in the slot.  False
// where the environment is not as zelk-trace left it.
bool restore_environment(const struct handover *message, const char *entry);

// The dynamic linker has loaded every audit module: LD_AUDIT's string is
// no longer read, and the caller's entry takes its bytes back (so also in
// /proc/self/environ).
void give_back_lent_entry(void);
