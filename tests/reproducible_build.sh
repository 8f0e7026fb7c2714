#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# reproducible_build.sh CMAKE SOURCE [CMAKE-ARG...]: builds the loaders twice
# from copies of SOURCE in two different directories, configured with the
# CMAKE-ARGs, and fails unless both builds give byte-identical zelk and
# zelk64.
set -euo pipefail
cmake=$1 source=$2
shift 2
configure=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

build_in() {
	local src=$1
	mkdir -p "$src"
	tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$src" -xf -
	"$cmake" -S "$src" -B "$src/out" -DBUILD_TESTING=OFF "${configure[@]}" >/dev/null
	"$cmake" --build "$src/out" --target zelk zelk64 >/dev/null
}

build_in "$work/first"
build_in "$work/a/much/longer/second/place"
status=0
for loader in zelk zelk64; do
	if cmp "$work/first/out/loader/$loader" \
		"$work/a/much/longer/second/place/out/loader/$loader"; then
		echo "$loader: identical"
	else
		status=1
	fi
done
exit $status
