// SPDX-License-Identifier: MIT
// A runtime whose entry has C linkage but, built with -fvisibility=hidden
// and without zelk.h's declaration, is not exported.
#include <stdlib.h>

extern "C" void __zelk_main(int argc, char **argv, char **envp);

void __zelk_main(int argc, char **argv, char **envp)
{
	(void)argc, (void)argv, (void)envp;
	exit(0);
}
