# SPDX-License-Identifier: MIT
# cmake -DTEMPLATES=<file;...> -DNAMES=<name;...> -P kit_templates.cmake:
# the kit's templates take every name of the layout from it, so that a
# name changed there changes the whole kit; a template that spells one
# itself fails, with each of its lines that does.
set(found "")
foreach(template IN LISTS TEMPLATES)
  file(STRINGS "${template}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    foreach(name IN LISTS NAMES)
      string(FIND "${line}" "${name}" at)
      if(NOT at EQUAL -1)
        string(APPEND found "${template}:${number}: spells ${name}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(NOTICE "${found}")
  message(FATAL_ERROR "the kit's templates spell names of the layout themselves")
endif()
