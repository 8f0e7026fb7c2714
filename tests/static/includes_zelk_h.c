/* SPDX-License-Identifier: MIT */
/* The kit's header on its own, as a runtime's C or C++ source includes it:
   the static checks see its inline function and declarations here. */
#include <zelk.h>

const char *zelk_header_check(void);

/* cppcheck-suppress unusedFunction ; called by no one: it is here to be checked */
const char *zelk_header_check(void)
{
	return zelk_promote_runtime();
}
