// SPDX-License-Identifier: MIT
// The build under test installed as a user or a package build installs it.
#pragma once

#include <string>

#include "launch.h"

// cmake --install of the build under test with this prefix, below destdir
// (DESTDIR) where one is given, stripped when asked, in a plain
// environment; the caller judges the outcome.
Outcome install_build(const std::string &prefix, const std::string &destdir = "", bool strip = false);
