# SPDX-License-Identifier: MIT
# Settings shared by the loaders, zelk-trace, the sample runtimes, the
# benchmark and the test fixtures, as INTERFACE targets a target links, and
# zelk_ship, which installs a shipped program.  Every built artifact names
# its processor explicitly, so one configure builds the i386 and the x86-64
# variants side by side.
#
# A setting a target's meaning depends on, such as how it binds, is a link
# item (target_link_libraries), not a link option: CMake puts LDFLAGS
# (Debian's carry -z now) after the link options but before the items, and
# the linker takes the last of such options.  The items of the targets a
# target links come in the order it links them.

# zelk_processor32, zelk_processor64: built for a processor of the table
# (ZelkLayout.cmake), by its bits.
foreach(processor IN LISTS ZELK_PROCESSORS)
  set(bits ${ZELK_BITS_${processor}})
  add_library(zelk_processor${bits} INTERFACE)
  target_compile_options(zelk_processor${bits} INTERFACE -m${bits})
  target_link_options(zelk_processor${bits} INTERFACE -m${bits})
endforeach()
unset(bits)

# Warnings on, and fatal where asked.
add_library(zelk_warnings INTERFACE)
target_compile_options(zelk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wcast-qual -Wformat=2 -Wundef -Wmissing-declarations
  $<$<BOOL:${ZELK_WARNINGS_AS_ERRORS}>:-Werror>)

# C++ with no run-time part of its own, so the result needs libc and
# nothing else.
add_library(zelk_plain_cxx INTERFACE)
target_compile_options(zelk_plain_cxx INTERFACE -fno-exceptions -fno-rtti)
target_link_options(zelk_plain_cxx INTERFACE -Wl,--as-needed)

# The usual protections of a Debian binary, with full RELRO: imports are
# bound at start (-z now), so the global offset table is read-only for the
# rest of the process.  That matters because the loader stays mapped under
# the runtime, which owns the process: bound lazily, the table would stay
# writable at a known place in every runtime's address space.  Binding
# every import costs some instructions, under 0.5 % of a start's wall and
# CPU time on the benchmark (bench/README.md); the read-only table was
# judged worth more.  After CXXFLAGS, and _FORTIFY_SOURCE undefined first
# so that another level from there neither wins nor warns.
add_library(zelk_hardening INTERFACE)
target_compile_options(zelk_hardening INTERFACE
  -fstack-protector-strong -fstack-clash-protection -fcf-protection=full
  -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
target_link_libraries(zelk_hardening INTERFACE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

# Bound lazily on purpose, whatever LDFLAGS or zelk_hardening say: linked
# after them.
add_library(zelk_bind_lazy INTERFACE)
target_link_libraries(zelk_bind_lazy INTERFACE -Wl,-z,lazy)

# Link options that only remove work at start-up.  The C start-up files
# refer to a few weak symbols nothing defines (__gmon_start__ and the
# transactional-memory hooks); kept out of the dynamic symbol table, they
# cost no failing lookup at every start, and nothing is weakened.
# -z noseparate-code would save about 1 % of wall time more, but it maps
# the headers and read-only data executable, so it stays off.
add_library(zelk_lean_link INTERFACE)
target_link_options(zelk_lean_link INTERFACE -Wl,-z,nodynamic-undefined-weak)

# Debug information, always; what cmake --install --strip and the packages
# install is stripped of it (zelk_ship).  DWARF 4 from clang: valgrind 3.19
# cannot read clang 14's DWARF 5.
add_library(zelk_debug_info INTERFACE)
target_compile_options(zelk_debug_info INTERFACE -g $<$<CXX_COMPILER_ID:Clang>:-gdwarf-4>)

# Where the source and the build lie must not show in the binary.
add_library(zelk_no_build_paths INTERFACE)
target_compile_options(zelk_no_build_paths INTERFACE
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")

# With ZELK_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer, any
# report fatal, for the loaders, zelk-trace and the tests.  The tracing
# library cannot carry ASan's run-time part (the dynamic linker loads it
# into an audit namespace of its own, before any such part could set up),
# so it gets UBSan alone, which traps and needs no run-time part (less its
# check of calls through function pointers, which needs the type
# information of the C++ run-time part).
add_library(zelk_sanitized INTERFACE)
add_library(zelk_sanitized_trap INTERFACE)
if(ZELK_SANITIZE)
  target_compile_options(zelk_sanitized INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zelk_sanitized INTERFACE -fsanitize=address,undefined)
  target_compile_options(zelk_sanitized_trap INTERFACE
    -fsanitize=undefined -fno-sanitize=function -fsanitize-trap=all -fno-sanitize-recover=all)
endif()
# The loaders' choice: with ASan's run-time part in them, or UBSan alone,
# which leaves their imports, exports and bindings as they are.
add_library(zelk_sanitized_loader INTERFACE)
if(ZELK_SANITIZE_LOADERS_WITH_ASAN)
  target_link_libraries(zelk_sanitized_loader INTERFACE zelk_sanitized)
else()
  target_link_libraries(zelk_sanitized_loader INTERFACE zelk_sanitized_trap)
endif()

# What every shipped program is compiled and linked with.
add_library(zelk_shipped INTERFACE)
target_link_libraries(zelk_shipped INTERFACE
  zelk_warnings zelk_plain_cxx zelk_hardening zelk_no_build_paths zelk_debug_info)
target_compile_options(zelk_shipped INTERFACE -O2)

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
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --remove-section=.comment "$<TARGET_FILE:${target}>"
    COMMAND "${CMAKE_COMMAND}" "-DREADELF=${CMAKE_READELF}" "-DOBJCOPY=${CMAKE_OBJCOPY}"
            "-DBINARY=$<TARGET_FILE:${target}>" "-DSTRIPPED=${stripped}"
            "-DDEBUG_ROOT=${debug_root}"
            -P "${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake"
    VERBATIM)
endfunction()

# zelk_ship(<target> <PROGRAM|FILE> <installed path>): a program that ships,
# installed relative to the prefix at <installed path> (its directory and
# the target's file name).  Its debug information is split off
# (zelk_target_split_debug).  The program is installed as built, with its
# debug information, as CMake does, so that a distribution's own tools can
# split it off (Debian's dh_strip); cmake --install --strip, and cpack,
# install the stripped copy instead: the very file the benchmark times.  The
# split-off debug information goes to the debug-symbols component only,
# under the fixed place where gdb looks by build ID.
function(zelk_ship target type path)
  get_filename_component(destination "${path}" DIRECTORY)
  get_filename_component(file_name "${path}" NAME)
  zelk_target_split_debug(${target} ${file_name})
  install(CODE "set(zelk_file \"$<TARGET_FILE:${target}>\")
if(CMAKE_INSTALL_DO_STRIP)
  set(zelk_file \"$<TARGET_PROPERTY:${target},ZELK_STRIPPED_FILE>\")
endif()
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE ${type} FILES \"\${zelk_file}\")")
  install(DIRECTORY "$<TARGET_PROPERTY:${target},ZELK_DEBUG_ROOT>/"
    DESTINATION lib/debug COMPONENT dbgsym EXCLUDE_FROM_ALL
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
