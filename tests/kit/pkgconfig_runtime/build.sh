#!/bin/sh
# SPDX-License-Identifier: MIT
# A runtime built the plain way, in the current directory, then installed:
# one compiler line per processor, with the header's flags and the place
# each loader looks from pkg-config.  CC names the compiler.
set -eu
source_file="$(dirname "$0")/runtime.c"
for build in i386:-m32 x86_64:-m64; do
	processor=${build%%:*}
	mkdir -p "$processor"
	# shellcheck disable=SC2046 # pkg-config's flags are words.
	${CC:-cc} ${build#*:} -std=c99 -Wall -Wextra -Wpedantic -Werror -O2 -fPIC -fvisibility=hidden \
		$(pkg-config --cflags zelk) -shared -Wl,--no-undefined \
		-o "$processor/ruvex.so" "$source_file"
	install -D -m 0644 "$processor/ruvex.so" \
		"$(pkg-config --variable=runtimedir_"$processor" zelk)/ruvex.so"
done
