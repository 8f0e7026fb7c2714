# SPDX-License-Identifier: MIT
# cmake -DMODULE=PackageMaintainer.cmake [-DSETTING=...] -P print_maintainer.cmake
# Prints the maintainer the packages would name, from the setting and the
# environment.
include("${MODULE}")
zelk_package_maintainer(maintainer "${SETTING}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${maintainer}")
