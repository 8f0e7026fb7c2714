/* SPDX-License-Identifier: MIT */
/*
 * zelk.h: what a runtime library for the zelk loaders builds against, in C
 * or C++.  zelk (i386) and zelk64 (x86-64) look for a library named
 * ZELK_RUNTIME_FILE in their processor's directory, open it with immediate
 * binding and without RTLD_GLOBAL, and call its __zelk_main; a runtime
 * whose plug-ins need its symbols calls zelk_promote_runtime first.
 */
#ifndef ZELK_H
#define ZELK_H

#include <dlfcn.h>
#include <stddef.h>

/* The runtime library's file name. */
#define ZELK_RUNTIME_FILE "ruvex.so"

/* The per-processor directory names: of PREFIX/lib32/zelk/i386-unix and
   PREFIX/lib64/zelk/x86_64-unix, and of a ZELKDLLPATH directory. */
#define ZELK_PROCESSOR_DIR_I386 "i386-unix"
#define ZELK_PROCESSOR_DIR_X86_64 "x86_64-unix"
#if defined(__x86_64__)
#define ZELK_PROCESSOR_DIR ZELK_PROCESSOR_DIR_X86_64
#elif defined(__i386__)
#define ZELK_PROCESSOR_DIR ZELK_PROCESSOR_DIR_I386
#endif

/* The environment variable the loaders search when their own place fails. */
#define ZELK_SEARCH_PATH_VARIABLE "ZELKDLLPATH"

/* The name the loader looks up in the runtime library. */
#define ZELK_ENTRY_NAME "__zelk_main"

/* The loader's one exported object: pointer-sized, writable, zero at start
   and never touched by the loader.  A runtime finds it by name in the
   global scope, dlsym(RTLD_DEFAULT, ZELK_PRELOAD_INFO_NAME), and must not
   link against it: it lives in the loader's executable. */
#define ZELK_PRELOAD_INFO_NAME "zelk_main_preload_info"

/* For the header's own inline function, in C and in C++ of any version. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define ZELK_NULL nullptr
#else
#define ZELK_NULL NULL
#endif
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ZELK_INLINE inline
#else
#define ZELK_INLINE __inline__
#endif

#if defined(__GNUC__)
#define ZELK_EXPORT __attribute__((visibility("default")))
#else
#define ZELK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The entry's type, as the loader calls it. */
typedef void zelk_main_function(int argc, char **argv, char **envp);

/*
 * The entry every runtime defines, of the type above:
 *
 *     void __zelk_main(int argc, char **argv, char **envp)
 *
 * argc and argv are the loader's own, argv[0] included; envp is the
 * environment at the hand-over, after the library's constructors ran.  It
 * owns the process and need not return; if it returns, the loader reports a
 * missing entry and exits with status 1.  Declared exported, so that it
 * stays so under -fvisibility=hidden; declared through the type the loader
 * calls, so that a C definition of another type fails to compile.
 */
ZELK_EXPORT zelk_main_function __zelk_main;

/* dladdr's answer, laid out as glibc's Dl_info, and dladdr under a name of
   the kit's own: so zelk.h needs no _GNU_SOURCE and clashes with no
   declaration of dladdr that <dlfcn.h> may hold. */
typedef struct {
	const char *file;
	void *base;
	const char *symbol;
	void *address;
} zelk_library_info;
extern int zelk_library_of(const void *address, zelk_library_info *info) __asm__("dladdr");

/*
 * zelk_promote_runtime: puts the library whose code calls it (the runtime,
 * ruvex.so) and, with it, every library it needs into the process's global
 * scope, where the libraries the runtime opens later with dlopen (plug-ins,
 * extension modules not linked against it) find their symbols.  The loader
 * opens the runtime without RTLD_GLOBAL, so a runtime with such plug-ins
 * calls this first, from __zelk_main.  It reopens the library already
 * loaded, by the name it was loaded under, with RTLD_NOW | RTLD_NOLOAD |
 * RTLD_GLOBAL: nothing new is loaded, and the library stays loaded for the
 * life of the process.
 *
 * Returns NULL once the runtime is in the global scope (also when it was
 * already); otherwise it changes nothing and returns a text saying why, to
 * be shown and not freed: the dynamic linker's reason (valid until the next
 * dl call) or "cannot tell which library calls zelk_promote_runtime".
 */
static ZELK_INLINE const char *zelk_promote_runtime(void)
{
	/* An object of the calling library's, to ask where the library is. */
	static const char zelk_here = 0;
	zelk_library_info self;

	if (zelk_library_of(&zelk_here, &self) == 0 || self.file == ZELK_NULL)
		return "cannot tell which library calls zelk_promote_runtime";
	if (dlopen(self.file, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) == ZELK_NULL)
		return dlerror();
	return ZELK_NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* ZELK_H */
