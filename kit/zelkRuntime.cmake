# SPDX-License-Identifier: MIT
# zelk_add_runtime: a runtime library for a zelk loader, built right.
#
#   zelk_add_runtime(<target> PROCESSOR <i386|x86_64> SOURCES <source>...
#                    [COMPONENT <component>] [NO_INSTALL])
#
# makes <target> a module named ruvex.so for that processor, position-
# independent, with every symbol resolved when it is linked (a symbol left
# over would make the loader pass the library by), compiled with zelk.h on
# its include path, built as i386-unix/ruvex.so or x86_64-unix/ruvex.so in
# the current binary directory (a directory to name in ZELKDLLPATH; the
# target's LIBRARY_OUTPUT_DIRECTORY changes it), and installs it where the loader of that processor
# looks when both are installed in the same prefix:
# zelk_RUNTIME_INSTALL_DIR_i386 or zelk_RUNTIME_INSTALL_DIR_x86_64, relative
# to CMAKE_INSTALL_PREFIX.  The processor and link options come after
# CFLAGS, CXXFLAGS and LDFLAGS, so they win over them.

set(zelk_RUNTIME_INSTALL_DIR_i386 "lib32/zelk/i386-unix")
set(zelk_RUNTIME_INSTALL_DIR_x86_64 "lib64/zelk/x86_64-unix")

function(zelk_add_runtime target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL" "PROCESSOR;COMPONENT" "SOURCES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zelk_add_runtime(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_PROCESSOR STREQUAL "i386")
    set(bits 32)
  elseif(arg_PROCESSOR STREQUAL "x86_64")
    set(bits 64)
  else()
    message(FATAL_ERROR "zelk_add_runtime(${target}): PROCESSOR must be i386 or x86_64")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "zelk_add_runtime(${target}): no SOURCES")
  endif()

  add_library(${target} MODULE ${arg_SOURCES})
  # Each processor's build in a directory of its own, named as the loader
  # expects, so that the build directory serves as a ZELKDLLPATH directory.
  get_filename_component(dir_name "${zelk_RUNTIME_INSTALL_DIR_${arg_PROCESSOR}}" NAME)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ruvex SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${dir_name}"
    POSITION_INDEPENDENT_CODE ON
    ZELK_PROCESSOR ${arg_PROCESSOR})
  target_compile_options(${target} PRIVATE -m${bits})
  # Given as link items, which follow LDFLAGS on the link line: as link
  # options they would come before them and lose.
  target_link_libraries(${target} PRIVATE zelk::headers -m${bits} -Wl,--no-undefined)
  if(NOT arg_NO_INSTALL)
    if(arg_COMPONENT)
      set(component COMPONENT ${arg_COMPONENT})
    endif()
    install(TARGETS ${target}
      LIBRARY DESTINATION "${zelk_RUNTIME_INSTALL_DIR_${arg_PROCESSOR}}" ${component})
  endif()
endfunction()
