// SPDX-License-Identifier: MIT
// The NULL-terminated vectors exec and posix_spawn take, pointing into the
// strings of list, which must outlive them.
#pragma once

#include <string>
#include <vector>

inline std::vector<char *> c_strings(const std::vector<std::string> &list)
{
	std::vector<char *> out;
	for (const std::string &s : list)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}
