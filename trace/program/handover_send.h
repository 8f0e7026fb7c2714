// SPDX-License-Identifier: MIT
// zelk-trace's end of the hand-over.
#pragma once

#include "../handover.h"

// Leaves the message, its texts and the trace descriptor where the tracing
// library finds them after the exec, and closes everything else of
// zelk-trace's that the exec would keep.
void hand_over(struct handover *message, const struct handover_texts *texts, int trace_fd);
