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
// with it the libraries it needs, to the global scope.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <zelk.h>

// An object of this library's, to ask where the library is.
static int here;

// Opens this library again by the name the loader opened it under: the
// object already loaded, now with RTLD_GLOBAL.  RTLD_NOLOAD makes sure
// nothing new is loaded.  The handle is kept: the library stays for the
// life of the process anyway.
static bool promote_to_global_scope(void)
{
	Dl_info self;
	if (dladdr(&here, &self) == 0 || self.dli_fname == NULL) {
		fputs("ruvex python: cannot tell its own library\n", stderr);
		return false;
	}
	if (dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) == NULL) {
		fprintf(stderr, "ruvex python: %s\n", dlerror());
		return false;
	}
	return true;
}

void __zelk_main(int argc, char **argv, char **envp)
{
	(void)envp;  // the interpreter reads environ itself
	if (!promote_to_global_scope())
		exit(1);
	exit(Py_BytesMain(argc, argv));
}
