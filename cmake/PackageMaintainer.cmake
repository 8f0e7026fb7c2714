# SPDX-License-Identifier: MIT
# Read by cpack before it makes the Debian package: the Maintainer field
# comes from -DZELK_PACKAGE_MAINTAINER, else from DEBFULLNAME and DEBEMAIL,
# as Debian's own tools take it.  No address is ever made up.

if(CPACK_GENERATOR STREQUAL "DEB")
  set(maintainer "${CPACK_ZELK_MAINTAINER}")
  if(maintainer STREQUAL "" AND NOT "$ENV{DEBFULLNAME}" STREQUAL "" AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
    set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  endif()
  if(maintainer STREQUAL "")
    # Short enough that CMake prints it on one line.
    message(FATAL_ERROR "no maintainer: set ZELK_PACKAGE_MAINTAINER, or DEBFULLNAME and DEBEMAIL")
  endif()
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
endif()
