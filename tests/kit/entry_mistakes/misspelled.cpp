// SPDX-License-Identifier: MIT
// A runtime whose entry is misspelled.
#include <stdlib.h>

extern "C" void __zelk_mian(int argc, char **argv, char **envp);

void __zelk_mian(int argc, char **argv, char **envp)
{
	(void)argc, (void)argv, (void)envp;
	exit(0);
}
