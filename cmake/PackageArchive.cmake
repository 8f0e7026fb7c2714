# SPDX-License-Identifier: MIT
# Run by cpack on each package it made: every member of the .deb, an ar
# archive, gets mode 0644, as dpkg-deb gives them.  cpack writes the
# members with the modes of its umask (0664 under umask 002), which would
# make the package's bytes the builder's.

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${deb}" size)
  file(READ "${deb}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${deb}: not an ar archive")
  endif()
  # Each member: a 60-byte header (name 16, date 12, owner 6, group 6,
  # mode 8, size 10, "`\n"), then its data, padded to an even length.
  set(at 8)
  while(at LESS size)
    file(READ "${deb}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member header at byte ${at}")
    endif()
    if(NOT mode STREQUAL "100644  ")
      math(EXPR mode_at "${at} + 40")
      execute_process(COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none"
        sh "${deb}" ${mode_at} RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "${deb}: could not set the mode of a member")
      endif()
    endif()
    math(EXPR at "${at} + 60 + ${length} + ${length} % 2")
  endwhile()
endforeach()
