#!/bin/sh
# SPDX-License-Identifier: MIT
# A runtime built the plain way, in the current directory, then installed:
# one compiler line per processor, with the header's flags and the link
# options from pkg-config, the check of the entry, and the install line
# with the place each loader looks.  Usage: build.sh [PROCESSOR...] (by
# default i386 and x86_64).  SOURCE names the source (runtime.c beside
# this script by default), CC the C compiler, CXX the C++ one.
set -eu
source_file=${SOURCE:-"$(dirname "$0")/runtime.c"}
case "$source_file" in
*.c) compile="${CC:-cc} -std=c99" ;;
*) compile="${CXX:-c++} -std=c++17" ;;
esac
[ $# -gt 0 ] || set -- i386 x86_64
for processor in "$@"; do
	case "$processor" in
	i386) bits=32 ;;
	*) bits=64 ;;
	esac
	mkdir -p "$processor-unix"
	# shellcheck disable=SC2046 # pkg-config's flags are words.
	$compile -m$bits -Wall -Wextra -Wpedantic -Werror -O2 -fPIC -fvisibility=hidden -shared \
		$(pkg-config --cflags zelk) -o "$processor-unix/ruvex.so" "$source_file" \
		$(pkg-config --libs zelk)
	sh "$(pkg-config --variable=check_runtime zelk)" "$processor-unix/ruvex.so"
	install -D -m 0644 "$processor-unix/ruvex.so" "$(pkg-config --variable=runtime_"$processor" zelk)"
done
