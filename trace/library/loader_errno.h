// SPDX-License-Identifier: MIT
// The loader's errno.  It lives in the C library of the loader's
// namespace: this library's own C library is another copy, with an errno
// of its own.
#pragma once

// The loader's errno, or 0 where its C library is not known.
int loader_errno(void);

// Sets the loader's errno, where its C library is known.
void set_loader_errno(int value);
