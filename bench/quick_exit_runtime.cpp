// SPDX-License-Identifier: MIT
// Benchmark runtime: its entry ends the process at once, so that a start
// measures what comes before the hand-over and nothing after it.

#include <unistd.h>

extern "C" void __zelk_main(int argc, char **argv, char **envp);

void __zelk_main(int, char **, char **)
{
	_exit(0);
}
