# SPDX-License-Identifier: MIT
# Per-target settings shared by the loader, the sample runtime and the test
# fixtures.  Every built artifact names its processor explicitly, so one
# configure builds the i386 and the x86-64 variants side by side.

# zelk_target_processor(<target> <32|64>)
function(zelk_target_processor target bits)
  if(NOT bits STREQUAL "32" AND NOT bits STREQUAL "64")
    message(FATAL_ERROR "zelk_target_processor: ${target}: bits must be 32 or 64")
  endif()
  target_compile_options(${target} PRIVATE -m${bits})
  target_link_options(${target} PRIVATE -m${bits})
endfunction()

# zelk_loader_name(<variable> <32|64>): the loader built for that processor.
function(zelk_loader_name variable bits)
  if(bits STREQUAL "32")
    set(${variable} zelk PARENT_SCOPE)
  else()
    set(${variable} zelk64 PARENT_SCOPE)
  endif()
endfunction()

# zelk_target_warnings(<target>): warnings on, and fatal where asked.
function(zelk_target_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    -Wcast-qual -Wformat=2 -Wundef -Wmissing-declarations)
  if(ZELK_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zelk_target_plain_cxx(<target>): C++ with no run-time part of its own, so
# the result needs libc and nothing else.
function(zelk_target_plain_cxx target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
endfunction()

# zelk_target_hardening(<target>): the usual protections of a Debian binary,
# with full RELRO: imports are bound at start (-z now), so the global offset
# table is read-only for the rest of the process.  The benchmark measured
# that at under 0.5 % of a start's wall and CPU time (see bench/README.md).
function(zelk_target_hardening target)
  # After CXXFLAGS, and undefined first so that another level from there
  # neither wins nor warns.
  target_compile_options(${target} PRIVATE
    -fstack-protector-strong -fstack-clash-protection -fcf-protection=full
    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  zelk_target_final_link_options(${target} -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endfunction()

# zelk_target_final_link_options(<target> <option>...): link options the
# target's meaning depends on, such as how it binds (-z now, -z lazy).  The
# linker takes the last of such options, and CMake puts LDFLAGS (Debian's
# carry -z now) after target_link_options but before the libraries, so
# these go with the libraries, at the very end of the link line.
function(zelk_target_final_link_options target)
  target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()

# zelk_target_lean_link(<target>): link options that only remove work at
# start-up.  The C start-up files refer to a few weak symbols nothing
# defines (__gmon_start__ and the transactional-memory hooks); kept out of
# the dynamic symbol table, they cost no failing lookup at every start.
function(zelk_target_lean_link target)
  target_link_options(${target} PRIVATE -Wl,-z,nodynamic-undefined-weak)
endfunction()

# zelk_target_debug_info(<target>): debug information, always; what
# cmake --install --strip and the packages install is stripped of it
# (zelk_target_split_debug, zelk_install_built).  DWARF 4 from
# clang: valgrind 3.19 cannot read clang 14's DWARF 5.
function(zelk_target_debug_info target)
  target_compile_options(${target} PRIVATE -g $<$<CXX_COMPILER_ID:Clang>:-gdwarf-4>)
endfunction()

# zelk_target_split_debug(<target> <file name>): after each link, removes
# the compilers' version notes (.comment, also from the C start-up files;
# they serve no one at run time and Debian's tools would strip them), then
# makes the stripped copy that --strip installs, <binary dir>/stripped/<target>/
# <file name> (the target's property ZELK_STRIPPED_FILE), and the debug
# information apart, under <binary dir>/debug/<target>/.build-id (the
# property ZELK_DEBUG_ROOT), where gdb looks for it by build ID.
function(zelk_target_split_debug target file_name)
  set(stripped "${CMAKE_CURRENT_BINARY_DIR}/stripped/${target}/${file_name}")
  set(debug_root "${CMAKE_CURRENT_BINARY_DIR}/debug/${target}")
  set_target_properties(${target} PROPERTIES
    ZELK_STRIPPED_FILE "${stripped}" ZELK_DEBUG_ROOT "${debug_root}")
  zelk_target_debug_info(${target})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --remove-section=.comment "$<TARGET_FILE:${target}>"
    COMMAND "${CMAKE_COMMAND}" "-DREADELF=${CMAKE_READELF}" "-DOBJCOPY=${CMAKE_OBJCOPY}"
            "-DBINARY=$<TARGET_FILE:${target}>" "-DSTRIPPED=${stripped}"
            "-DDEBUG_ROOT=${debug_root}"
            -P "${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake"
    VERBATIM)
endfunction()

# zelk_install_built(<target> <PROGRAM|FILE> <destination>): installs the
# target as built, with its debug information, as CMake does, so that a
# distribution's own tools can split it off (Debian's dh_strip);
# cmake --install --strip, and cpack, install the stripped copy instead: the
# very file the benchmark times, whose debug information the build already
# split off for the debug-symbols package.
function(zelk_install_built target type destination)
  install(CODE "set(zelk_file \"$<TARGET_FILE:${target}>\")
if(CMAKE_INSTALL_DO_STRIP)
  set(zelk_file \"$<TARGET_PROPERTY:${target},ZELK_STRIPPED_FILE>\")
endif()
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE ${type} FILES \"\${zelk_file}\")")
endfunction()

option(ZELK_WARNINGS_AS_ERRORS "Fail the build on a compiler warning" OFF)
