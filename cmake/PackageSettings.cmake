# SPDX-License-Identifier: MIT
# Read by cpack before it makes the Debian packages: what is settled when
# the packages are made rather than when the build is configured.
#
# - The Maintainer field: the setting ZELK_PACKAGE_MAINTAINER, which wins
#   when both are given, else the environment as dch reads it (see
#   PackageMaintainer.cmake).  No address is ever made up.
# - The version the debug package depends on and the kit is tied to: the
#   package's own, with the Debian revision (CPACK_DEBIAN_PACKAGE_RELEASE)
#   and epoch where given.  The kit's relations to the loaders are the
#   recipe's (Packaging.cmake reads them), whose reasons
#   packaging/debian/control gives.
# - The time stamp of every file: SOURCE_DATE_EPOCH, or when that is not
#   set the date of CHANGELOG.md's newest entry, so that a build from a
#   release tarball, without git, is as reproducible as one from a checkout.

if(CPACK_GENERATOR STREQUAL "DEB")
  include("${CMAKE_CURRENT_LIST_DIR}/PackageMaintainer.cmake")
  include("${CMAKE_CURRENT_LIST_DIR}/Changelog.cmake")
  zelk_package_maintainer(maintainer "${CPACK_ZELK_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
  set(version "${CPACK_PACKAGE_VERSION}")
  if(NOT "${CPACK_DEBIAN_PACKAGE_RELEASE}" STREQUAL "")
    string(APPEND version "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  endif()
  if(NOT "${CPACK_DEBIAN_PACKAGE_EPOCH}" STREQUAL "")
    set(version "${CPACK_DEBIAN_PACKAGE_EPOCH}:${version}")
  endif()
  set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "zelk (= ${version})")
  string(REPLACE "@VERSION@" "${version}" CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "${CPACK_ZELK_DEV_RECOMMENDS}")
  string(REPLACE "@VERSION@" "${version}" CPACK_DEBIAN_DEV_PACKAGE_BREAKS "${CPACK_ZELK_DEV_BREAKS}")
  if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    zelk_changelog_epoch(epoch "${CPACK_ZELK_CHANGELOG}")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
