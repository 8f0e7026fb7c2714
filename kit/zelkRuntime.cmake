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
#
# What would fail only when a loader starts the runtime fails the build or
# the configure instead:
# - a library that does not export __zelk_main fails its link (zelk-entry.ld)
#   or the check right after it (zelk-check-runtime, which removes it);
# - two runtimes of a project that build to one file, or install for one
#   processor, fail the configure;
# - an x86_64 runtime in a configure whose compilers build for i386 (the
#   kit's i386 toolchain file) fails the configure;
# - a CMAKE_INSTALL_PREFIX other than zelk's own, where no loader looks,
#   gets a warning at configure time, and so does an install into such a
#   prefix (cmake --install --prefix) at install time;
# - an install that replaces a runtime this build did not install there
#   says so.

# zelk_RUNTIME_INSTALL_DIR_i386 and zelk_RUNTIME_INSTALL_DIR_x86_64 are set
# by whoever includes this file: zelkConfig.cmake, or zelk's own build.
if(NOT DEFINED zelk_RUNTIME_INSTALL_DIR_i386 OR NOT DEFINED zelk_RUNTIME_INSTALL_DIR_x86_64)
  message(FATAL_ERROR "zelkRuntime.cmake: include zelkConfig.cmake, through find_package(zelk)")
endif()

function(zelk_add_runtime target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL" "PROCESSOR;COMPONENT" "SOURCES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zelk_add_runtime(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}: "
      "it takes PROCESSOR i386 or x86_64, SOURCES files, COMPONENT name and NO_INSTALL")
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
  # An i386 configure finds the i386 builds of libraries alone, and is the
  # one meant to give the i386 runtime.  (A configure for x86_64 builds
  # both, for a runtime that links the C library alone.)
  if(zelk_PROCESSOR STREQUAL "i386" AND arg_PROCESSOR STREQUAL "x86_64")
    message(FATAL_ERROR "zelk_add_runtime(${target}): PROCESSOR is x86_64, but this configure's "
      "compilers build for i386: give PROCESSOR \${zelk_PROCESSOR}, and build the x86_64 runtime "
      "in a configure without the i386 toolchain file")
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
  # A multi-configuration generator would add a directory per
  # configuration below it, where no loader looks.
  foreach(config IN LISTS CMAKE_CONFIGURATION_TYPES)
    string(TOUPPER "${config}" config)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY_${config} "${CMAKE_CURRENT_BINARY_DIR}/${dir_name}")
  endforeach()
  # The processor's option, where the configure's own flags do not already
  # end with it (as the i386 toolchain file's -m32 does): there it would
  # only repeat.
  _zelk_last_processor_option(compiled "")
  if(NOT compiled STREQUAL "-m${bits}")
    target_compile_options(${target} PRIVATE -m${bits})
  endif()
  _zelk_last_processor_option(linked "${CMAKE_MODULE_LINKER_FLAGS}")
  if(NOT linked STREQUAL "-m${bits}")
    set(link_processor -m${bits})
  endif()
  # Given as link items, which follow LDFLAGS on the link line: as link
  # options they would come before them and lose.
  set(kit_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  target_link_libraries(${target} PRIVATE zelk::headers ${link_processor} -Wl,--no-undefined
    "${kit_dir}/zelk-entry.ld")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${kit_dir}/zelk-entry.ld")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E env "NM=${CMAKE_NM}"
            sh "${kit_dir}/zelk-check-runtime" "$<TARGET_FILE:${target}>"
    VERBATIM)
  if(NOT arg_NO_INSTALL)
    if(arg_COMPONENT)
      set(component COMPONENT ${arg_COMPONENT})
    endif()
    _zelk_install_checks(${target} "${zelk_RUNTIME_INSTALL_DIR_${arg_PROCESSOR}}" "${component}")
    set_property(TARGET ${target} PROPERTY ZELK_INSTALLED ON)
    _zelk_check_install_prefix(${target})
  endif()
  _zelk_register_runtime(${target})
endfunction()

# The -m32 or -m64 that ends up last on every enabled language's command
# line from the configure's own flags, with more (the linker's) after
# them; empty when the languages differ or name neither.
function(_zelk_last_processor_option result more)
  set(last "")
  set(first ON)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  foreach(language C CXX)
    get_property(enabled GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(NOT language IN_LIST enabled)
      continue()
    endif()
    set(flags "${CMAKE_${language}_FLAGS}")
    if(config AND NOT CMAKE_CONFIGURATION_TYPES)
      string(APPEND flags " ${CMAKE_${language}_FLAGS_${config}}")
    endif()
    string(REGEX MATCHALL "(^| )-m(32|64)( |$)" options " ${flags} ${more} ")
    list(POP_BACK options option)
    string(STRIP "${option}" option)
    if(first)
      set(last "${option}")
      set(first OFF)
    elseif(NOT option STREQUAL last)
      set(last "")
    endif()
  endforeach()
  set(${result} "${last}" PARENT_SCOPE)
endfunction()

# Install-time checks around the install of target's ruvex.so into dir
# (relative to the prefix): the prefix the install really goes to, and
# what it replaces.  This build keeps, beside it, the place and digest of
# what it last installed, so that only another's runtime is reported.
function(_zelk_install_checks target dir component)
  set(record "${CMAKE_CURRENT_BINARY_DIR}/${target}-installed.txt")
  set(prefix "${zelk_PREFIX}")
  set(to [=[$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@dir@/ruvex.so]=])
  string(CONFIGURE "${to}" to @ONLY)
  string(CONFIGURE [=[
if(NOT _zelk_install_prefix_checked AND NOT "@prefix@" STREQUAL "")
  set(_zelk_install_prefix_checked ON)
  file(REAL_PATH "${CMAKE_INSTALL_PREFIX}" _zelk_into)
  file(REAL_PATH "@prefix@" _zelk_own)
  if(NOT _zelk_into STREQUAL _zelk_own)
    message(WARNING "zelk_add_runtime(@target@): installing into ${CMAKE_INSTALL_PREFIX}, but zelk "
      "is installed in @prefix@, and its loaders do not look in ${CMAKE_INSTALL_PREFIX}: "
      "install with --prefix @prefix@")
  endif()
endif()
set(_zelk_to "@to@")
if(EXISTS "${_zelk_to}")
  file(SHA256 "${_zelk_to}" _zelk_have)
  file(SHA256 "$<TARGET_FILE:@target@>" _zelk_new)
  set(_zelk_ours "")
  if(EXISTS "@record@")
    file(READ "@record@" _zelk_ours)
  endif()
  if(NOT _zelk_have STREQUAL _zelk_new AND NOT _zelk_ours STREQUAL "${_zelk_to}\n${_zelk_have}\n")
    message(WARNING "zelk_add_runtime(@target@): replacing ${_zelk_to}, a runtime that this "
      "build did not install there")
    # Else a file newer than this build's would be taken as up to date.
    file(REMOVE "${_zelk_to}")
  endif()
endif()
]=] before @ONLY)
  string(CONFIGURE [=[
set(_zelk_to "@to@")
if(EXISTS "${_zelk_to}")
  file(SHA256 "${_zelk_to}" _zelk_have)
  # Removed first: one that an install as root left is root's, which the
  # build's owner may remove from their directory but not write.
  file(REMOVE "@record@")
  file(WRITE "@record@" "${_zelk_to}\n${_zelk_have}\n")
endif()
]=] after @ONLY)
  install(CODE "${before}" ${component})
  install(TARGETS ${target} LIBRARY DESTINATION "${dir}" ${component})
  install(CODE "${after}" ${component})
endfunction()

# Once a project: an install prefix other than zelk's is one where no loader
# of this zelk looks for its runtime.
function(_zelk_check_install_prefix target)
  get_property(checked GLOBAL PROPERTY ZELK_INSTALL_PREFIX_CHECKED)
  if(checked OR NOT DEFINED zelk_PREFIX)
    return()
  endif()
  set_property(GLOBAL PROPERTY ZELK_INSTALL_PREFIX_CHECKED ON)
  file(REAL_PATH "${CMAKE_INSTALL_PREFIX}" install_prefix)
  file(REAL_PATH "${zelk_PREFIX}" own_prefix)
  if(NOT install_prefix STREQUAL own_prefix)
    message(WARNING "zelk_add_runtime(${target}): CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX}, "
      "but zelk is installed in ${zelk_PREFIX}, and its loaders do not look in "
      "${CMAKE_INSTALL_PREFIX}: configure with -DCMAKE_INSTALL_PREFIX=${zelk_PREFIX}")
  endif()
endfunction()

# The project's runtimes are compared once all are known: their final
# output directories are set after zelk_add_runtime returns.
function(_zelk_register_runtime target)
  get_property(runtimes GLOBAL PROPERTY ZELK_RUNTIMES)
  if(NOT runtimes)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _zelk_check_runtimes)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZELK_RUNTIMES ${target})
endfunction()

# Two runtimes that build to one file, or install for one processor, would
# overwrite each other.
function(_zelk_check_runtimes)
  get_property(runtimes GLOBAL PROPERTY ZELK_RUNTIMES)
  set(earlier "")
  foreach(target IN LISTS runtimes)
    get_target_property(processor ${target} ZELK_PROCESSOR)
    get_target_property(directory ${target} LIBRARY_OUTPUT_DIRECTORY)
    get_target_property(installed ${target} ZELK_INSTALLED)
    foreach(other IN LISTS earlier)
      get_target_property(other_processor ${other} ZELK_PROCESSOR)
      get_target_property(other_directory ${other} LIBRARY_OUTPUT_DIRECTORY)
      get_target_property(other_installed ${other} ZELK_INSTALLED)
      if(installed AND other_installed AND processor STREQUAL other_processor)
        message(FATAL_ERROR "zelk_add_runtime(${target}): ${other} installs the ${processor} "
          "runtime already, and a prefix holds one per processor: give ${target} NO_INSTALL, "
          "or build it in a project of its own")
      endif()
      if(directory STREQUAL other_directory)
        message(FATAL_ERROR "zelk_add_runtime(${target}): ${other} builds ${directory}/ruvex.so "
          "already: give one of them a LIBRARY_OUTPUT_DIRECTORY of its own")
      endif()
    endforeach()
    list(APPEND earlier ${target})
  endforeach()
endfunction()
