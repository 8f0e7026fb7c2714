# SPDX-License-Identifier: MIT
# cmake -DREADELF=... -DOBJCOPY=... -DBINARY=... -DSTRIPPED=... -DDEBUG_ROOT=...
#       -P SplitDebug.cmake
# Writes STRIPPED, BINARY without its debug information and symbols, and
# DEBUG_ROOT/.build-id/XX/REST.debug, that debug information, where gdb
# looks for it by the binary's build ID (XXREST).

execute_process(COMMAND env LC_ALL=C "${READELF}" -n "${BINARY}"
  OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
if(failed OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY}: no build ID")
endif()
set(debug "${DEBUG_ROOT}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")

# What an earlier build left belongs to another build ID.
file(REMOVE_RECURSE "${DEBUG_ROOT}")
get_filename_component(debug_dir "${debug}" DIRECTORY)
get_filename_component(stripped_dir "${STRIPPED}" DIRECTORY)
# Where an older build kept a file instead.
if(EXISTS "${stripped_dir}" AND NOT IS_DIRECTORY "${stripped_dir}")
  file(REMOVE "${stripped_dir}")
endif()
file(MAKE_DIRECTORY "${debug_dir}" "${stripped_dir}")
foreach(step "--only-keep-debug;${BINARY};${debug}" "--strip-unneeded;${BINARY};${STRIPPED}")
  execute_process(COMMAND "${OBJCOPY}" ${step} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objcopy ${step} failed")
  endif()
endforeach()
file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
