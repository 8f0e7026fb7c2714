/* SPDX-License-Identifier: MIT */
/*
 * zelk.h: what a runtime library for the zelk loaders builds against, in C
 * or C++.  zelk (i386) and zelk64 (x86-64) look for a library named
 * ZELK_RUNTIME_FILE in their processor's directory, open it with immediate
 * binding and without RTLD_GLOBAL, and call its __zelk_main.
 */
#ifndef ZELK_H
#define ZELK_H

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
 * The entry every runtime defines.  argc and argv are the loader's own,
 * argv[0] included; envp is the environment at the hand-over, after the
 * library's constructors ran.  It owns the process and need not return; if
 * it returns, the loader reports a missing entry and exits with status 1.
 * Declared exported, so that it stays so under -fvisibility=hidden.
 */
ZELK_EXPORT void __zelk_main(int argc, char **argv, char **envp);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_H */
