// SPDX-License-Identifier: MIT
#include "loader_errno.h"

#include <stddef.h>

#include "loader_libc.h"

typedef int *(*errno_location_fn)(void);

// The loader's errno, or null where its C library is not known.
static int *loader_errno_location(void)
{
	static errno_location_fn location;
	if (location == NULL)
		location = reinterpret_cast<errno_location_fn>(loader_libc_symbol("__errno_location"));
	return location != NULL ? location() : NULL;
}

int loader_errno(void)
{
	int *at = loader_errno_location();
	return at != NULL ? *at : 0;
}

void set_loader_errno(int value)
{
	int *at = loader_errno_location();
	if (at != NULL)
		*at = value;
}
