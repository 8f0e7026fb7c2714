# SPDX-License-Identifier: MIT
# The names and places runtime authors rely on, defined once for the whole
# build: the loaders, zelk.pc, the CMake package, the tests and the
# benchmark take them from here.  The runtime's file name and the processor
# directories' names are zelk.h's, read from it, so that the header that
# runtimes build against and the build cannot tell different stories.
#
#   ZELK_RUNTIME_FILE                  ruvex.so
#   ZELK_ENTRY_NAME                    __zelk_main, the runtime's entry
#   ZELK_ENTRY_FIX                     what the kit tells an author whose
#                                      runtime lacks the entry
#   ZELK_SEARCH_PATH_VARIABLE          ZELKDLLPATH
#   ZELK_PROCESSOR_DIR_<processor>     the processor's directory name, of an
#                                      installed place and of a search-path
#                                      directory
#   zelk_RUNTIME_INSTALL_DIR_<processor>
#                                      where that processor's loader looks,
#                                      relative to the prefix; the CMake
#                                      package gives runtime authors these
#                                      very names
#   ZELK_BUILD_TREE_RUNTIME_DIR        where a build tree's loader looks,
#                                      relative to the tree's top
#
# and the processor table, one row per processor, <processor> its key:
#
#   ZELK_PROCESSORS                    i386 x86_64: the keys, also the
#                                      kit's PROCESSOR and the tracing
#                                      library's directory
#   ZELK_BITS_<processor>              32, 64
#   ZELK_PROCESSOR_BITS                32 64: each row's bits, as the names
#                                      of targets built per processor end
#   ZELK_LOADER_<processor>            zelk, zelk64: the loader's name
#   ZELK_PROCESSOR_NAME_<processor>    i386, x86-64: as messages name it
#   ZELK_ELF_MACHINE_<processor>       EM_386, EM_X86_64: <elf.h>'s name of
#                                      its ELF files' machine
#   ZELK_PROCESSOR_DIR_<processor>, zelk_RUNTIME_INSTALL_DIR_<processor>
#                                      as above

set(zelk_header "${PROJECT_SOURCE_DIR}/include/zelk.h")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zelk_header}")

# _zelk_header_string(<variable> <macro>): the string a macro of zelk.h
# stands for, from its line '#define <macro> "<value>"'.
function(_zelk_header_string variable macro)
  file(STRINGS "${zelk_header}" line REGEX "^#define ${macro} \"[^\"]*\"$")
  list(LENGTH line found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "${zelk_header}: no single line '#define ${macro} \"...\"'")
  endif()
  string(REGEX REPLACE "^#define ${macro} \"([^\"]*)\"$" "\\1" value "${line}")
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

_zelk_header_string(ZELK_RUNTIME_FILE ZELK_RUNTIME_FILE)
_zelk_header_string(ZELK_ENTRY_NAME ZELK_ENTRY_NAME)
_zelk_header_string(ZELK_SEARCH_PATH_VARIABLE ZELK_SEARCH_PATH_VARIABLE)
set(ZELK_BUILD_TREE_RUNTIME_DIR "dlls/ruvex")
set(ZELK_ENTRY_FIX "define void ${ZELK_ENTRY_NAME}(int argc, char **argv, char **envp) in a file that includes <zelk.h>")

# _zelk_processor(<processor> <bits> <loader> <name> <machine> <lib>): one
# row of the table; <lib> is the prefix's directory of that processor's
# libraries, and the processor directory's name is zelk.h's.
macro(_zelk_processor processor bits loader name machine lib)
  list(APPEND ZELK_PROCESSORS ${processor})
  list(APPEND ZELK_PROCESSOR_BITS ${bits})
  string(TOUPPER ${processor} zelk_upper)
  _zelk_header_string(ZELK_PROCESSOR_DIR_${processor} ZELK_PROCESSOR_DIR_${zelk_upper})
  unset(zelk_upper)
  set(ZELK_BITS_${processor} ${bits})
  set(ZELK_LOADER_${processor} ${loader})
  set(ZELK_PROCESSOR_NAME_${processor} ${name})
  set(ZELK_ELF_MACHINE_${processor} ${machine})
  set(zelk_RUNTIME_INSTALL_DIR_${processor} "${lib}/zelk/${ZELK_PROCESSOR_DIR_${processor}}")
endmacro()
set(ZELK_PROCESSORS "")
set(ZELK_PROCESSOR_BITS "")
_zelk_processor(i386 32 zelk i386 EM_386 lib32)
_zelk_processor(x86_64 64 zelk64 x86-64 EM_X86_64 lib64)
unset(zelk_header)

# zelk_processor_of(<variable> <32|64>): the processor a build of that many
# bits is for, its key in the table.
function(zelk_processor_of variable bits)
  foreach(processor IN LISTS ZELK_PROCESSORS)
    if(bits STREQUAL ZELK_BITS_${processor})
      set(${variable} ${processor} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "zelk_processor_of: no processor of ${bits} bits")
endfunction()

# zelk_loader_name(<variable> <32|64>): the loader built for that processor.
function(zelk_loader_name variable bits)
  zelk_processor_of(processor ${bits})
  set(${variable} ${ZELK_LOADER_${processor}} PARENT_SCOPE)
endfunction()
