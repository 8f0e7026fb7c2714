// SPDX-License-Identifier: MIT
// Recognising the loader: a dynamically linked program of either processor,
// and whether it is a zelk loader.
#pragma once

#include <sys/stat.h>

#include "processor.h"

// The loader's processor; anything that would not start as a dynamically
// linked program of either fails here, before anything is written.
const struct processor *check_loader(const char *loader, int fd, struct stat *st);

// Why the program is not a zelk loader, from its dynamic symbol table: a
// loader exports zelk_main_preload_info and imports dlopen and dlsym.  Null
// if it is one.
const char *not_a_zelk_loader(int fd);
