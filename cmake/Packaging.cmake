# SPDX-License-Identifier: MIT
# The Debian packages of the two loaders and zelk-trace: cpack -G DEB.  The
# package holds what cmake --install --strip puts in the prefix and its
# changelog; a separate package holds the debug symbols.  The runtime
# libraries belong to the runtime's own packages.  Debian's own tools build
# from packaging/debian instead (scripts/debian-package).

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
# an amd64 system runs on the 32-bit C library of libc6-i386.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libc6-i386 (>= 2.34)")
# Two packages: zelk, with the stripped loaders, and zelk-dbgsym, with their
# debug information under /usr/lib/debug/.build-id, where gdb finds it by
# the loaders' build IDs.
set(CPACK_DEB_COMPONENT_INSTALL ON)
# A third, zelk-dev, holds the kit for runtime authors: zelk.h, zelk.pc and
# the CMake package, with the runtime authors' manual and examples.
set(CPACK_COMPONENTS_ALL loaders dbgsym dev)
set(CPACK_DEBIAN_LOADERS_PACKAGE_NAME zelk)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME zelk-dbgsym)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME zelk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The kit names both processors' places and holds no machine code.
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
# It depends on the loaders' package at its very version (PackageSettings.cmake).
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
# Each description's first line is its package's summary.
set(CPACK_DEBIAN_LOADERS_DESCRIPTION "loaders that start the ruvex runtime
zelk and zelk64 find the ruvex runtime library built for their processor,
open it and hand the process over to it, with the command line and the
environment unchanged. zelk is the 32-bit x86 loader, zelk64 the x86-64 one.")
set(CPACK_DEBIAN_DBGSYM_DESCRIPTION "debug symbols for zelk
The debug information of zelk and zelk64, which gdb finds through the
build IDs of the installed loaders.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "kit for building runtime libraries for zelk
The header zelk.h, the pkg-config file zelk.pc and the CMake package zelk,
which name where a runtime library for zelk and zelk64 is installed and
build one for either processor; the runtime authors' manual zelk-runtime(7)
and sample runtimes as examples.")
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
# then the modes of what is staged
# and of the packages' members.
set(CPACK_ZELK_MAINTAINER "${ZELK_PACKAGE_MAINTAINER}")
set(CPACK_ZELK_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set(CPACK_ZELK_DOCROOT "${CMAKE_INSTALL_DATAROOTDIR}/doc")
set(CPACK_ZELK_LINTIAN_OVERRIDES_DIR "${PROJECT_SOURCE_DIR}/packaging/debian")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackageSettings.cmake")
set(CPACK_INSTALL_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageFiles.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackagePermissions.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageArchive.cmake")

include(CPack)
