# SPDX-License-Identifier: MIT
# Static analysis of every C and C++ file that ships: clang-tidy with the
# checks of the top-level .clang-tidy, and cppcheck.  The loaders, zelk-trace
# and its tracing libraries, the kit's header (through a translation unit
# of its own, in C and in C++) and the sample runtimes.  Included from
# tests/CMakeLists.txt once the analysers are found.

set(zelk_include "-I${PROJECT_SOURCE_DIR}/include")
set(zelk_cppcheck ${ZELK_CPPCHECK} --enable=all --inline-suppr --error-exitcode=1
  --suppress=missingIncludeSystem --quiet)
set(zelk_cppcheck_cxx ${zelk_cppcheck} --std=c++17 ${zelk_include})
set(zelk_tidy_config "${PROJECT_SOURCE_DIR}/.clang-tidy")
set(zelk_tidy ${ZELK_CLANG_TIDY} --quiet "--config-file=${zelk_tidy_config}")
# clang-tidy is told how each file is compiled here, since the compile
# commands hold GCC-only flags: C++17 for one processor, optimised (so the
# fortified calls are the ones checked), with the kit's header.
foreach(bits IN LISTS ZELK_PROCESSOR_BITS)
  set(zelk_tidy_cxx${bits} -x c++ -std=gnu++17 -m${bits} -O2 ${zelk_include})
  # What the project builds hardened (zelk_hardening); runtime authors'
  # samples are built as they build theirs.
  set(zelk_tidy_hardened${bits} ${zelk_tidy_cxx${bits}} -D_FORTIFY_SOURCE=2)
endforeach()

# The loader's source, for both processors, with the places it is built
# with.
foreach(bits IN LISTS ZELK_PROCESSOR_BITS)
  zelk_processor_of(processor ${bits})
  set(loader_places_${bits}
    "-DZELK_RUNTIME_INSTALL_DIR=\"${zelk_RUNTIME_INSTALL_DIR_${processor}}\""
    "-DZELK_BUILD_TREE_RUNTIME_DIR=\"${ZELK_BUILD_TREE_RUNTIME_DIR}\"")
  add_test(NAME static.clang_tidy.${bits}
    COMMAND ${zelk_tidy} "--header-filter=/loader/[a-z_]+\\.h$" "${PROJECT_SOURCE_DIR}/loader/zelk.cpp"
            -- ${zelk_tidy_hardened${bits}} ${loader_places_${bits}})
endforeach()
add_test(NAME static.cppcheck
  COMMAND ${zelk_cppcheck_cxx} -D__x86_64__ ${loader_places_64}
          "${PROJECT_SOURCE_DIR}/loader/zelk.cpp")

# zelk-trace and its tracing libraries, their headers with them.  The
# tracer's targets give their own source lists, named relative to trace/,
# so a new file is checked once it is built.
add_test(NAME static.cppcheck.trace
  COMMAND ${zelk_cppcheck_cxx} "-I${PROJECT_BINARY_DIR}/trace"
          "$<TARGET_PROPERTY:zelk-trace,SOURCES>" "$<TARGET_PROPERTY:zelk_trace_library64,SOURCES>"
  COMMAND_EXPAND_LISTS
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/trace")
set(trace_tidy ${zelk_tidy} "--header-filter=/trace/([a-z]+/)?[a-z_]+\\.h$")
add_test(NAME static.clang_tidy.zelk-trace
  COMMAND ${trace_tidy} "$<TARGET_PROPERTY:zelk-trace,SOURCES>"
          -- ${zelk_tidy_hardened64}
          "-D$<JOIN:$<TARGET_PROPERTY:zelk-trace,COMPILE_DEFINITIONS>,;-D>"
          "-I${PROJECT_BINARY_DIR}/trace"
  COMMAND_EXPAND_LISTS
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/trace")
foreach(bits IN LISTS ZELK_PROCESSOR_BITS)
  add_test(NAME static.clang_tidy.tracing_library.${bits}
    COMMAND ${trace_tidy} "$<TARGET_PROPERTY:zelk_trace_library${bits},SOURCES>"
            -- ${zelk_tidy_hardened${bits}}
            "-D$<JOIN:$<TARGET_PROPERTY:zelk_trace_library${bits},COMPILE_DEFINITIONS>,;-D>"
    COMMAND_EXPAND_LISTS
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/trace")
endforeach()

# What runtimes build against declares the entry, whose name the loaders
# look up: a reserved identifier by design, allowed there alone.
file(READ "${zelk_tidy_config}" kit_tidy_text)
set(kit_tidy_config "${CMAKE_CURRENT_BINARY_DIR}/kit.clang-tidy")
string(APPEND kit_tidy_text "CheckOptions:\n")
foreach(check bugprone-reserved-identifier cert-dcl37-c cert-dcl51-cpp)
  string(APPEND kit_tidy_text "  - key: ${check}.AllowedIdentifiers\n    value: __zelk_main\n")
endforeach()
file(CONFIGURE OUTPUT "${kit_tidy_config}" CONTENT "${kit_tidy_text}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zelk_tidy_config}")
set(kit_tidy ${ZELK_CLANG_TIDY} --quiet "--config-file=${kit_tidy_config}"
  "--header-filter=/include/zelk\\.h$")
set(header_unit "${CMAKE_CURRENT_SOURCE_DIR}/static/includes_zelk_h.c")
foreach(language c c++)
  if(language STREQUAL "c")
    set(standard c99)
  else()
    set(standard c++17)
  endif()
  add_test(NAME static.clang_tidy.zelk_h.${language}
    COMMAND ${kit_tidy} "${header_unit}" -- -x ${language} -std=${standard} ${zelk_include})
  add_test(NAME static.cppcheck.zelk_h.${language}
    COMMAND ${zelk_cppcheck} --std=${standard} --language=${language} ${zelk_include} "${header_unit}")
endforeach()

# The samples are examples for runtime authors: their entry's parameters
# are zelk.h's, and a message they write just before they exit is left
# unchecked, as an example's would be.
add_test(NAME static.cppcheck.samples
  COMMAND ${zelk_cppcheck_cxx}
          "${PROJECT_SOURCE_DIR}/sample/ruvex_sample.cpp" "${PROJECT_SOURCE_DIR}/sample/ruvex_python.cpp")
set(sample_tidy ${kit_tidy} "--checks=-bugprone-easily-swappable-parameters,-cert-err33-c")
foreach(bits IN LISTS ZELK_PROCESSOR_BITS)
  add_test(NAME static.clang_tidy.sample.${bits}
    COMMAND ${sample_tidy} "${PROJECT_SOURCE_DIR}/sample/ruvex_sample.cpp" -- ${zelk_tidy_cxx${bits}})
endforeach()
if(TARGET ruvex_python64)
  find_package(Python3 COMPONENTS Development.Embed)
  list(TRANSFORM Python3_INCLUDE_DIRS PREPEND "-I" OUTPUT_VARIABLE python_includes)
  add_test(NAME static.clang_tidy.sample_python
    COMMAND ${sample_tidy} "${PROJECT_SOURCE_DIR}/sample/ruvex_python.cpp"
            -- ${zelk_tidy_cxx64} ${python_includes})
endif()

# zelk-dev's Lua example, where Lua's headers are installed.
find_path(ZELK_LUA_INCLUDE_DIR lua.h PATH_SUFFIXES lua5.4)
if(ZELK_LUA_INCLUDE_DIR)
  set(lua_sample "${PROJECT_SOURCE_DIR}/sample/lua/ruvex_lua.c")
  add_test(NAME static.clang_tidy.sample_lua
    COMMAND ${sample_tidy} "${lua_sample}"
            -- -x c -std=c99 -m64 -O2 ${zelk_include} "-I${ZELK_LUA_INCLUDE_DIR}")
  # Its one function is the entry, which only the loader calls.
  add_test(NAME static.cppcheck.sample_lua
    COMMAND ${zelk_cppcheck} --std=c99 --language=c --suppress=unusedFunction
            ${zelk_include} "${lua_sample}")
endif()
