// SPDX-License-Identifier: MIT
// A runtime that defines an overload of the entry zelk.h declares, not the
// entry itself.
#include <stdlib.h>

#include <zelk.h>

void __zelk_main(int argc, char **argv);

void __zelk_main(int argc, char **argv)
{
	(void)argc, (void)argv;
	exit(0);
}
