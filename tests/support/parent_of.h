// SPDX-License-Identifier: MIT
// The directory a path names its file in.
#pragma once

#include <string>

// What comes before the last slash of path: "/" for a name at the top,
// "." for a name with no slash ("a/b" gives "a", "/a" gives "/", "a" gives
// ".").
std::string parent_of(const std::string &path);
