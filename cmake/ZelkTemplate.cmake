# SPDX-License-Identifier: MIT
# zelk_configure_template(<template> <output>): configure_file(@ONLY), but
# a @NAME@ of the template that names no variable stops the configure,
# where configure_file would leave the place empty in what ships.
function(zelk_configure_template template output)
  get_filename_component(template "${template}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(READ "${template}" text)
  string(REGEX MATCHALL "@[A-Za-z_][A-Za-z0-9_]*@" names "${text}")
  list(REMOVE_DUPLICATES names)
  foreach(name IN LISTS names)
    string(REGEX REPLACE "^@(.*)@$" "\\1" name "${name}")
    if(NOT DEFINED ${name})
      message(FATAL_ERROR "${template}: @${name}@ names no variable")
    endif()
  endforeach()
  configure_file("${template}" "${output}" @ONLY)
endfunction()
