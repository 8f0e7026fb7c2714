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
# <processor> is i386 or x86_64.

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
_zelk_header_string(ZELK_PROCESSOR_DIR_i386 ZELK_PROCESSOR_DIR_I386)
_zelk_header_string(ZELK_PROCESSOR_DIR_x86_64 ZELK_PROCESSOR_DIR_X86_64)
unset(zelk_header)

set(zelk_RUNTIME_INSTALL_DIR_i386 "lib32/zelk/${ZELK_PROCESSOR_DIR_i386}")
set(zelk_RUNTIME_INSTALL_DIR_x86_64 "lib64/zelk/${ZELK_PROCESSOR_DIR_x86_64}")
set(ZELK_BUILD_TREE_RUNTIME_DIR "dlls/ruvex")
set(ZELK_ENTRY_FIX "define void ${ZELK_ENTRY_NAME}(int argc, char **argv, char **envp) in a file that includes <zelk.h>")

# zelk_processor_of(<variable> <32|64>): the processor a build of that many
# bits is for, as the names above spell it.
function(zelk_processor_of variable bits)
  if(bits STREQUAL "32")
    set(${variable} i386 PARENT_SCOPE)
  elseif(bits STREQUAL "64")
    set(${variable} x86_64 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "zelk_processor_of: bits must be 32 or 64, not ${bits}")
  endif()
endfunction()
