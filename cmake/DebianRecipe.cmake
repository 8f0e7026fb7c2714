# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DDEBIAN_DIR=... [-DREVISION=N] -P DebianRecipe.cmake
# Completes a copy of packaging/debian in DEBIAN_DIR for a build of the
# sources in SOURCE_DIR: debian/changelog from CHANGELOG.md, the newest
# entry as version VERSION-REVISION (REVISION 1 by default), and the
# Maintainer line of debian/control; both name the maintainer as dch reads
# DEBFULLNAME and DEBEMAIL (ZELK_PACKAGE_MAINTAINER in the environment wins).
# The lintian overrides of a first upload go where there is none.

include("${CMAKE_CURRENT_LIST_DIR}/Changelog.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/PackageMaintainer.cmake")
if(NOT DEFINED REVISION)
  set(REVISION 1)
endif()
zelk_package_maintainer(maintainer "$ENV{ZELK_PACKAGE_MAINTAINER}")
zelk_debian_changelog(changelog "${SOURCE_DIR}/CHANGELOG.md" zelk "${maintainer}" "${REVISION}")
file(WRITE "${DEBIAN_DIR}/changelog" "${changelog}")
file(READ "${DEBIAN_DIR}/control" control)
string(REPLACE "@MAINTAINER@" "${maintainer}" control "${control}")
file(WRITE "${DEBIAN_DIR}/control" "${control}")
zelk_first_upload(first "${SOURCE_DIR}/CHANGELOG.md" "${REVISION}")
if(NOT first)
  file(REMOVE "${DEBIAN_DIR}/zelk.lintian-overrides" "${DEBIAN_DIR}/zelk-dev.lintian-overrides")
endif()
