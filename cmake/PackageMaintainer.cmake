# SPDX-License-Identifier: MIT
# The maintainer of the Debian packages, as "Name <address>".

# zelk_package_maintainer(<out> <setting>): the setting
# (ZELK_PACKAGE_MAINTAINER) when it is not empty, which wins over the
# environment and says so when the environment names one too; else the environment,
# read as Debian's dch reads it: DEBEMAIL, else EMAIL, is the address, and
# either may be "Name <address>", whose name serves when DEBFULLNAME is not
# set; DEBFULLNAME, else NAME, is the name.  Unlike dch it guesses nothing
# from the password file or the host name: with no name or no address it
# stops and says what to set.
function(zelk_package_maintainer out setting)
  if(NOT setting STREQUAL "")
    if(NOT setting MATCHES "^[^<>]*[^<> ] <[^<> ]+>$")
      message(FATAL_ERROR "ZELK_PACKAGE_MAINTAINER is not \"Name <address>\": ${setting}")
    endif()
    if(DEFINED ENV{DEBFULLNAME} OR DEFINED ENV{DEBEMAIL} OR DEFINED ENV{EMAIL})
      message(STATUS "Maintainer ${setting}, from ZELK_PACKAGE_MAINTAINER; "
        "DEBFULLNAME, DEBEMAIL and EMAIL are not used")
    endif()
    set(${out} "${setting}" PARENT_SCOPE)
    return()
  endif()
  foreach(variable DEBFULLNAME DEBEMAIL EMAIL NAME)
    set(${variable} "$ENV{${variable}}")
  endforeach()
  # dch: /^(.*)\s+<(.*)>$/, with the name from there unless DEBFULLNAME is set.
  if(DEFINED ENV{DEBEMAIL} AND DEBEMAIL MATCHES "^(.*)[ \t]+<(.*)>$")
    if(NOT DEFINED ENV{DEBFULLNAME})
      set(DEBFULLNAME "${CMAKE_MATCH_1}")
    endif()
    set(DEBEMAIL "${CMAKE_MATCH_2}")
  endif()
  if((NOT DEFINED ENV{DEBEMAIL} OR NOT DEFINED ENV{DEBFULLNAME})
      AND EMAIL MATCHES "^(.*)[ \t]+<(.*)>$")
    if(NOT DEFINED ENV{DEBFULLNAME})
      set(DEBFULLNAME "${CMAKE_MATCH_1}")
    endif()
    set(EMAIL "${CMAKE_MATCH_2}")
  endif()
  set(name "${DEBFULLNAME}")
  if(name STREQUAL "")
    set(name "${NAME}")
  endif()
  set(address "${DEBEMAIL}")
  if(address STREQUAL "")
    set(address "${EMAIL}")
  endif()
  if(name STREQUAL "" OR address STREQUAL "")
    # Short enough that CMake prints it on one line.
    message(FATAL_ERROR "no maintainer: set ZELK_PACKAGE_MAINTAINER, or DEBFULLNAME and DEBEMAIL")
  endif()
  if(address MATCHES "[<> ]" OR name MATCHES "[<>]")
    message(FATAL_ERROR "not a maintainer: \"${name} <${address}>\" (from DEBFULLNAME, DEBEMAIL)")
  endif()
  set(${out} "${name} <${address}>" PARENT_SCOPE)
endfunction()
