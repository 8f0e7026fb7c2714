# SPDX-License-Identifier: MIT
# The Debian package of the two loaders and their manual page:
# cpack -G DEB.  It holds only what cmake --install puts in the prefix; the
# runtime libraries belong to the runtime's own packages.

set(ZELK_PACKAGE_MAINTAINER "zelk developers <zelk@localhost>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelk)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loaders that start the ruvex runtime")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Both loaders ship together: zelk64 for x86-64 and zelk for i386, which on
# an amd64 system runs on the 32-bit C library of libc6-i386.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libc6-i386 (>= 2.34)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "zelk and zelk64 find the ruvex runtime library built for their processor,
open it and hand the process over to it, with the command line and the
environment unchanged. zelk is the 32-bit x86 loader, zelk64 the x86-64 one.")

include(CPack)
