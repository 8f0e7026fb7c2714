// SPDX-License-Identifier: MIT
// A real runtime for zelk64: the system's CPython, embedded in ruvex.so.
// `zelk64 script.py ARG...` runs the script as `python3 script.py ARG...`
// would, with the loader's arguments and environment, and ends the process
// with the interpreter's exit status.
//
// The loader opens its runtime without RTLD_GLOBAL, so neither this library
// nor the libpython it needs is in the global scope.  CPython's extension
// modules (_ctypes, _decimal, ...) are not linked against libpython: they
// expect its symbols in the global scope, where the python3 program has
// them, and would fail to open.  So the runtime first promotes itself, and
// with it the libraries it needs, to the global scope: zelk.h's
// zelk_promote_runtime.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

#include <zelk.h>

void __zelk_main(int argc, char **argv, char **envp)
{
	(void)envp;  // the interpreter reads environ itself
	const char *why = zelk_promote_runtime();
	if (why != nullptr) {
		fprintf(stderr, "ruvex python: %s\n", why);
		exit(1);
	}
	exit(Py_BytesMain(argc, argv));
}
