# SPDX-License-Identifier: MIT
# cmake -DZELK_CMAKE_DIR=<the project's cmake/> -P kit_template_fill.cmake:
# zelk_configure_template fills a template whose names are all variables,
# and stops, naming the template and the name, at one that is none.
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "mktemp -d failed")
endif()
file(WRITE "${work}/run.cmake" "
include(\"${ZELK_CMAKE_DIR}/ZelkTemplate.cmake\")
set(ZELK_NAMED \"filled\")
set(CMAKE_CURRENT_SOURCE_DIR \"${work}\")
zelk_configure_template(\"\${TEMPLATE}\" \"${work}/out\")
")
file(WRITE "${work}/good.in" "a=@ZELK_NAMED@ b=\${ZELK_NAMED} c=x@@y mail@host\n")
file(WRITE "${work}/bad.in" "a=@ZELK_NAMED@ b=@ZELK_MISNAMED@\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -DTEMPLATE=good.in -P "${work}/run.cmake"
  RESULT_VARIABLE good_status ERROR_VARIABLE good_err)
file(READ "${work}/out" good_out)
execute_process(COMMAND "${CMAKE_COMMAND}" -DTEMPLATE=bad.in -P "${work}/run.cmake"
  RESULT_VARIABLE bad_status ERROR_VARIABLE bad_err)
file(REMOVE_RECURSE "${work}")

set(expected_out "a=filled b=\${ZELK_NAMED} c=x@@y mail@host\n")
if(NOT good_status EQUAL 0 OR NOT good_err STREQUAL "" OR NOT good_out STREQUAL expected_out)
  message(FATAL_ERROR "good.in: status ${good_status}, error [${good_err}], made [${good_out}]")
endif()
# CMake breaks the message at blanks and indents it.
string(REGEX REPLACE "\n *" " " bad_err "${bad_err}")
string(FIND "${bad_err}" "ZelkTemplate.cmake:" at_file)
string(FIND "${bad_err}" "(message): ${work}/bad.in: @ZELK_MISNAMED@ names no variable" at_text)
if(bad_status EQUAL 0 OR NOT bad_err MATCHES "^CMake Error at " OR at_file EQUAL -1 OR at_text EQUAL -1)
  message(FATAL_ERROR "bad.in: status ${bad_status}, error [${bad_err}]")
endif()
