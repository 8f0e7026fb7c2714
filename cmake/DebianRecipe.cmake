# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DDEBIAN_DIR=... [-DREVISION=N] -P DebianRecipe.cmake
# Completes a copy of packaging/debian in DEBIAN_DIR for a build of the
# sources in SOURCE_DIR: debian/changelog from CHANGELOG.md, the newest
# entry as version VERSION-REVISION (REVISION 1 by default), and the
# Maintainer line of debian/control; both name the maintainer as dch reads
# DEBFULLNAME and DEBEMAIL (ZELK_PACKAGE_MAINTAINER in the environment wins);
# debian/copyright, a copy of packaging/copyright, which the CMake install
# and cpack's packages hold too; and, for a first upload only, the lintian
# overrides of packaging/initial-upload.lintian-overrides.in.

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
file(COPY_FILE "${SOURCE_DIR}/packaging/copyright" "${DEBIAN_DIR}/copyright")
zelk_first_upload(first "${SOURCE_DIR}/CHANGELOG.md" "${REVISION}")
if(first)
  foreach(package zelk zelk-dev)
    zelk_write_first_upload_override("${DEBIAN_DIR}/${package}.lintian-overrides" ${package})
  endforeach()
endif()
