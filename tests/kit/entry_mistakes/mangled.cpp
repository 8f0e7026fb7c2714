// SPDX-License-Identifier: MIT
// A runtime whose entry is defined in C++ without zelk.h: its name is
// mangled.
#include <stdlib.h>

void __zelk_main(int argc, char **argv, char **envp);

void __zelk_main(int argc, char **argv, char **envp)
{
	(void)argc, (void)argv, (void)envp;
	exit(0);
}
