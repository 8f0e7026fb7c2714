# SPDX-License-Identifier: MIT
# The i386 build of a runtime project on an x86-64 Debian system, in a
# configure of its own (one configure per processor: a library found for
# one processor is of no use to the other):
#
#   cmake -S . -B build-i386 \
#         -DCMAKE_TOOLCHAIN_FILE=PREFIX/share/cmake/zelk/toolchain-i386.cmake
#
# (pkg-config --variable=cmake_toolchain_i386 zelk names this file.)  The
# compilers build for i386 (-m32, Debian's g++-multilib); find_library,
# find_package and pkg-config find the i386 builds of the libraries the
# runtime links (Debian's multiarch ":i386" development packages, in
# lib/i386-linux-gnu, or the biarch "lib32" ones), never the x86-64 ones;
# and find_package(zelk) sets zelk_PROCESSOR to i386.  A PKG_CONFIG_LIBDIR
# already set in the environment is kept.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
# Naming the system makes this a cross build, but this machine runs i386
# programs itself: try_run and check_*_source_runs run them directly.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env)

# zelk_add_runtime holds the compilers to this (a CMAKE_C_FLAGS or
# CMAKE_CXX_FLAGS given to the configure replaces the -m32 below).
set(ZELK_TOOLCHAIN_PROCESSOR i386)
# The compilers' flags are on every link line too, so -m32 is not
# repeated in the linkers' flags.
foreach(language C CXX)
  set(CMAKE_${language}_FLAGS_INIT -m32)
endforeach()

# From the -m32 compilers CMake takes the library architecture,
# i386-linux-gnu, and 4-byte pointers: find_library then searches
# lib/i386-linux-gnu and lib32.  pkg-config is told here.
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/local/lib/i386-linux-gnu/pkgconfig:/usr/local/share/pkgconfig:/usr/lib/i386-linux-gnu/pkgconfig:/usr/lib32/pkgconfig:/usr/share/pkgconfig")
endif()
