# SPDX-License-Identifier: MIT
# Run by cpack while it stages the Debian packages: writes the changelog of
# the loaders' package and of the kit's from CHANGELOG.md.  A package
# without a Debian revision is the project's own release, whose one
# changelog is DOCDIR/changelog.gz in Debian's form; with a revision
# (CPACK_DEBIAN_PACKAGE_RELEASE) it is a distribution's package of that
# release, whose Debian changelog is changelog.Debian.gz and whose upstream
# changelog, CHANGELOG.md as it is, changelog.gz, as Debian's own tools
# install them.  A first upload also gets the lintian override that
# packaging/initial-upload.lintian-overrides.in explains.

include("${CMAKE_CURRENT_LIST_DIR}/Changelog.cmake")

zelk_debian_changelog(debian "${CPACK_ZELK_CHANGELOG}" "${CPACK_PACKAGE_NAME}"
  "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" "${CPACK_DEBIAN_PACKAGE_RELEASE}")
zelk_first_upload(first "${CPACK_ZELK_CHANGELOG}" "${CPACK_DEBIAN_PACKAGE_RELEASE}")
# cpack stages each component's package in a directory of its own, named
# after the component, under DESTDIR.
foreach(component_and_package loaders:zelk dev:zelk-dev)
  string(REPLACE ":" ";" pair "${component_and_package}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(root "$ENV{DESTDIR}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  set(doc "${root}/${CPACK_ZELK_DOCROOT}/${package}")
  file(MAKE_DIRECTORY "${doc}")
  if("${CPACK_DEBIAN_PACKAGE_RELEASE}" STREQUAL "")
    set(files "changelog")
    file(WRITE "${doc}/changelog" "${debian}")
  else()
    set(files "changelog.Debian;changelog")
    file(WRITE "${doc}/changelog.Debian" "${debian}")
    file(COPY_FILE "${CPACK_ZELK_CHANGELOG}" "${doc}/changelog")
    if(first)
      zelk_write_first_upload_override("${root}/share/lintian/overrides/${package}" ${package})
    endif()
  endif()
  foreach(file IN LISTS files)
    execute_process(COMMAND gzip -9 -n -f "${doc}/${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip failed on ${doc}/${file}")
    endif()
  endforeach()
endforeach()
