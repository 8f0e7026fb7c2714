# SPDX-License-Identifier: MIT
# CHANGELOG.md, the project's record of what each version changed, whose
# entries read
#
#   ## VERSION (YYYY-MM-DD)
#
#   - one change, which may go on
#     over indented lines
#
# in the forms the packages need: its newest date as a time stamp, and the
# Debian changelog, each entry one stanza signed by the package's
# maintainer and dated from the entry, so that the result depends on
# nothing but its inputs.  Used by cpack (PackageSettings.cmake,
# PackageFiles.cmake) and by scripts/debian-package (DebianRecipe.cmake).

# Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
function(zelk_days_since_epoch out year month day)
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

# "2026-12-18" as its year, month and day, in the variables <prefix>_year,
# <prefix>_month, <prefix>_day (the last two without leading zero) and
# <prefix>_days (days since 1970-01-01).
function(zelk_parse_date prefix date)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "CHANGELOG.md: not a date: ${date}")
  endif()
  set(year ${CMAKE_MATCH_1})
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  zelk_days_since_epoch(days ${year} ${month} ${day})
  set(${prefix}_year ${year} PARENT_SCOPE)
  set(${prefix}_month ${month} PARENT_SCOPE)
  set(${prefix}_day ${day} PARENT_SCOPE)
  set(${prefix}_days ${days} PARENT_SCOPE)
endfunction()

# "2026-12-18" as "Fri, 18 Dec 2026 00:00:00 +0000".
function(zelk_rfc2822_date out date)
  zelk_parse_date(d "${date}")
  math(EXPR weekday "(${d_days} + 4) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${d_month} - 1")
  list(GET months ${month_index} month_name)
  if(d_day LESS 10)
    set(d_day "0${d_day}")
  endif()
  set(${out} "${weekday_name}, ${d_day} ${month_name} ${d_year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# The lines of CHANGELOG.md, as a list.
function(zelk_changelog_lines out changelog)
  file(READ "${changelog}" text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The newest entry's date, midnight UTC, in seconds since 1970: the time
# stamp of the packages when SOURCE_DATE_EPOCH does not name one.
function(zelk_changelog_epoch out changelog)
  zelk_changelog_lines(lines "${changelog}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## [^ ]+ \\(([^)]+)\\)$")
      zelk_parse_date(d "${CMAKE_MATCH_1}")
      math(EXPR seconds "${d_days} * 86400")
      set(${out} ${seconds} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "CHANGELOG.md: no entry")
endfunction()

# Whether lintian takes a package of this revision for a first upload to
# Debian, which must close the bug that announced it: revision 1 of the
# only entry.
function(zelk_first_upload out changelog revision)
  zelk_changelog_lines(lines "${changelog}")
  set(entries 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      math(EXPR entries "${entries} + 1")
    endif()
  endforeach()
  if(entries EQUAL 1 AND "${revision}" STREQUAL "1")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Writes the lintian override of a first upload of package
# (packaging/initial-upload.lintian-overrides.in, which says why) to file.
function(zelk_write_first_upload_override file package)
  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../packaging/initial-upload.lintian-overrides.in" text)
  string(REPLACE "@PACKAGE@" "${package}" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

# The Debian changelog of package, signed by maintainer.  With a Debian
# revision, the newest entry is VERSION-REVISION, the version this package
# is; older entries keep their own.
function(zelk_debian_changelog out changelog package maintainer revision)
  zelk_changelog_lines(lines "${changelog}")
  set(debian "")
  set(trailer "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) \\(([^)]+)\\)$")
      set(version "${CMAKE_MATCH_1}")
      zelk_rfc2822_date(date "${CMAKE_MATCH_2}")
      if(trailer STREQUAL "" AND NOT revision STREQUAL "")
        string(APPEND version "-${revision}")
      endif()
      string(APPEND debian "${trailer}")
      string(APPEND debian "${package} (${version}) unstable; urgency=medium\n\n")
      set(trailer "\n -- ${maintainer}  ${date}\n\n")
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
  set(${out} "${debian}" PARENT_SCOPE)
endfunction()
