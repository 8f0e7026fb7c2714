// SPDX-License-Identifier: MIT
// Benchmark runtime: its entry ends the process at once, so that a start
// measures what comes before the hand-over and nothing after it.

#include <unistd.h>

#include "zelk.h"

void __zelk_main(int, char **, char **)
{
	_exit(0);
}
