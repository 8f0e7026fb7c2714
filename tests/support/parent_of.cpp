// SPDX-License-Identifier: MIT
#include "parent_of.h"

// Cuts at the last slash, so "a/b/" gives "a/b", not "a".
std::string parent_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}
