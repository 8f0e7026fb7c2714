/* SPDX-License-Identifier: MIT */
/* Named on a runtime library's link line (zelk_add_runtime, and zelk.pc's
   Libs), it fails the link of a library that defines no __zelk_main with
   C linkage (a misspelled name, a C++ definition without zelk.h, an
   overload), rather than letting it fail only when a loader starts it. */
ASSERT(DEFINED(__zelk_main), "the runtime defines no __zelk_main: define void __zelk_main(int argc, char **argv, char **envp) in a file that includes <zelk.h>")
