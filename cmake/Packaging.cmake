# SPDX-License-Identifier: MIT
# The Debian packages, cpack -G DEB: three, one per install component.  zelk
# holds the loaders and zelk-trace as cmake --install --strip puts them in
# the prefix, zelk-dev the kit for runtime authors, zelk-dbgsym the debug
# symbols.  The runtime libraries belong to the runtime's own packages.
# Debian's own tools build from packaging/debian instead
# (scripts/debian-package).

install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelk)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packages hold the stripped programs; their debug information is in
# zelk-dbgsym.
set(CPACK_STRIP_FILES ON)
# -DCPACK_DEBIAN_PACKAGE_RELEASE=N (given to cmake or to cpack) makes a
# distribution's package of this release, version VERSION-N: see
# PackageSettings.cmake and PackageFiles.cmake.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Both loaders ship together: zelk64 for x86-64 and zelk for i386, which on
# an amd64 system runs on the 32-bit C library of libc6-i386.  Their
# Depends is packaging/zelk.depends, the line below its comments.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/packaging/zelk.depends")
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/zelk.depends" depends REGEX "^[^#]")
list(LENGTH depends lines)
if(NOT lines EQUAL 1)
  message(FATAL_ERROR "packaging/zelk.depends: not one line of Depends")
endif()
set(CPACK_DEBIAN_LOADERS_PACKAGE_DEPENDS "${depends}")
# zelk holds the stripped programs; zelk-dbgsym their debug information
# under /usr/lib/debug/.build-id, where gdb finds it by their build IDs;
# zelk-dev the kit: zelk.h, zelk.pc and the CMake package, with the runtime
# authors' manual and examples.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL loaders dbgsym dev)
set(CPACK_DEBIAN_LOADERS_PACKAGE_NAME zelk)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME zelk-dbgsym)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME zelk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The kit names both processors' places and holds no machine code.
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
# zelk-dbgsym depends on the loaders' package at its very version; zelk-dev
# recommends it and breaks other versions, as the recipe's control file
# says and explains (PackageSettings.cmake).
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
# The loaders' and the kit's descriptions are the Debian recipe's
# (packaging/debian/control).  cpack takes the first line as the summary
# and indents the others.
function(zelk_recipe_description out package)
  set(control "${PROJECT_SOURCE_DIR}/packaging/debian/control")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${control}")
  file(READ "${control}" text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(current "")
  set(description "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Package: (.*)$")
      set(current "${CMAKE_MATCH_1}")
    elseif(NOT current STREQUAL package)
      continue()
    elseif(line MATCHES "^Description: (.*)$")
      set(description "${CMAKE_MATCH_1}")
    elseif(NOT description STREQUAL "" AND line MATCHES "^ (.*)$")
      string(APPEND description "\n${CMAKE_MATCH_1}")
    elseif(NOT description STREQUAL "")
      break()
    endif()
  endforeach()
  if(description STREQUAL "")
    message(FATAL_ERROR "packaging/debian/control: no Description of ${package}")
  endif()
  set(${out} "${description}" PARENT_SCOPE)
endfunction()
zelk_recipe_description(CPACK_DEBIAN_LOADERS_DESCRIPTION zelk)
zelk_recipe_description(CPACK_DEBIAN_DEV_DESCRIPTION zelk-dev)
# The kit's relations to the loaders are the recipe's too, ${source:Version}
# kept as @VERSION@ for PackageSettings.cmake, which knows the version.
function(zelk_recipe_relation out package field)
  file(READ "${PROJECT_SOURCE_DIR}/packaging/debian/control" text)
  string(REPLACE "\${source:Version}" "@VERSION@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(current "")
  set(value "")
  set(inside FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Package: (.*)$")
      set(current "${CMAKE_MATCH_1}")
      set(inside FALSE)
    elseif(current STREQUAL package AND line MATCHES "^${field}:(.*)$")
      set(value "${CMAKE_MATCH_1}")
      set(inside TRUE)
    elseif(inside AND line MATCHES "^ (.*)$")
      string(APPEND value " ${CMAKE_MATCH_1}")
    else()
      set(inside FALSE)
    endif()
  endforeach()
  string(REGEX REPLACE " +" " " value "${value}")
  string(STRIP "${value}" value)
  string(REGEX REPLACE ",$" "" value "${value}")
  if(value STREQUAL "")
    message(FATAL_ERROR "packaging/debian/control: no ${field} of ${package}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
zelk_recipe_relation(CPACK_ZELK_DEV_RECOMMENDS zelk-dev Recommends)
zelk_recipe_relation(CPACK_ZELK_DEV_BREAKS zelk-dev Breaks)
# debhelper's automatic debug package has no description of its own; this
# one, an ordinary package, has.
set(CPACK_DEBIAN_DBGSYM_DESCRIPTION "debug symbols for zelk
The debug information of zelk, zelk64, zelk-trace and its tracing
libraries, which gdb finds through the build IDs of the installed files.")
# The debug package's documentation is the loaders' own, which it depends
# on.  The kit's holds its examples, so it is a directory of its own, with
# the copyright and (PackageFiles.cmake) the changelog.
file(CREATE_LINK zelk "${CMAKE_CURRENT_BINARY_DIR}/zelk-dbgsym" SYMBOLIC)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/zelk-dbgsym"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc" COMPONENT dbgsym EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/zelk-dbgsym.lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME zelk-dbgsym
  COMPONENT dbgsym EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/zelk-dev" COMPONENT dev EXCLUDE_FROM_ALL)

# Settled when the packages are made, not when the build is configured: the
# maintainer (from the setting or the environment), the version the debug
# package depends on, the time stamp when SOURCE_DATE_EPOCH names none, and
# the changelog, which is made from CHANGELOG.md and names that maintainer;
# then the modes of what is staged and of the packages' members.
set(CPACK_ZELK_MAINTAINER "${ZELK_PACKAGE_MAINTAINER}")
set(CPACK_ZELK_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set(CPACK_ZELK_DOCROOT "${CMAKE_INSTALL_DATAROOTDIR}/doc")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackageSettings.cmake")
set(CPACK_INSTALL_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageFiles.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackagePermissions.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageArchive.cmake")

include(CPack)
