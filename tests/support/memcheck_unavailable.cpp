// SPDX-License-Identifier: MIT
#include "memcheck_unavailable.h"

#include "launch.h"

// Runs build.dlerror_of under memcheck and searches its standard error for valgrind's fatal
// startup message; any other outcome that comes back, even a failing status, counts as available.
std::string memcheck_unavailable(const Build &build)
{
	Launch probe;
	probe.program = build.dlerror_of;
	probe.argv = {"dlerror_of", "now", "/nonexistent/ruvex.so"};
	Outcome outcome = run(under_memcheck(probe));
	if (outcome.err.find("valgrind:  Fatal error at startup") == std::string::npos)
		return "";
	return std::string("valgrind cannot start ") + build.processor_name +
	       " programs here: it finds no symbols of their dynamic linker (libc6-dbg" +
	       (build.bits == 32 ? ":i386" : "") + ")";
}
