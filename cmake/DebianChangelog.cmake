# SPDX-License-Identifier: MIT
# Run by cpack while it stages the Debian package: writes
# DOCDIR/changelog.gz, the Debian form of CHANGELOG.md, whose entries read
#
#   ## VERSION (YYYY-MM-DD)
#
#   - one change, which may go on
#     over indented lines
#
# Each entry becomes one stanza signed by the package's maintainer and
# dated from the entry, so the result depends on nothing but its inputs.

# Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
function(days_since_epoch out year month day)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 12")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * (${month} - 3) + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# "2026-12-18" as "Fri, 18 Dec 2026 00:00:00 +0000".
function(rfc2822_date out date)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "CHANGELOG.md: not a date: ${date}")
  endif()
  set(year ${CMAKE_MATCH_1})
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  days_since_epoch(days ${year} ${month} ${day})
  math(EXPR weekday "(${days} + 4) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${month} - 1")
  list(GET months ${month_index} month_name)
  set(${out} "${weekday_name}, ${CMAKE_MATCH_3} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(READ "${CPACK_ZELK_CHANGELOG}" text)
string(REPLACE ";" "\\;" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(debian "")
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([^)]+)\\)$")
    string(APPEND debian "${trailer}")
    rfc2822_date(date "${CMAKE_MATCH_2}")
    string(APPEND debian "${CPACK_PACKAGE_NAME} (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n\n")
  elseif(trailer STREQUAL "")
    # The file's own heading and introduction come before any entry.
  elseif(line MATCHES "^- (.*)$")
    string(APPEND debian "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)$")
    string(APPEND debian "    ${CMAKE_MATCH_1}\n")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "CHANGELOG.md: not part of an entry: ${line}")
  endif()
endforeach()
if(trailer STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md: no entry")
endif()
string(APPEND debian "${trailer}")
string(REGEX REPLACE "\n\n$" "\n" debian "${debian}")

# cpack stages each component's package in a directory of its own, named
# after the component, under DESTDIR.
set(doc "$ENV{DESTDIR}/loaders${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_ZELK_DOCDIR}")
file(MAKE_DIRECTORY "${doc}")
file(WRITE "${doc}/changelog" "${debian}")
execute_process(COMMAND gzip -9 -n -f "${doc}/changelog" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${doc}/changelog")
endif()
file(CHMOD "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
