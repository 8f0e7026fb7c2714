// SPDX-License-Identifier: MIT
// A runtime that needs a symbol no library defines.
#include <zelk.h>

extern "C" void ruvex_gc_start(void);

void __zelk_main(int argc, char **argv, char **envp)
{
	(void)argc, (void)argv, (void)envp;
	ruvex_gc_start();
}
