#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# reproducible_build.sh CMAKE CPACK SOURCE [CMAKE-ARG...]: builds the loaders
# and the Debian packages twice, from copies of SOURCE in two different
# directories configured with the CMAKE-ARGs, and fails unless both builds
# give byte-identical zelk, zelk64, zelk_*.deb, zelk-dbgsym_*.deb and
# zelk-dev_*.deb.  The
# packages are made with SOURCE_DATE_EPOCH set, as the README's recipe
# does, and with a maintainer setting that must win over the environment.
set -euo pipefail
cmake=$1 cpack=$2 source=$3
shift 3
configure=("$@")
maintainer="Reproducible Build <reproducible@example.org>"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

build_in() {
	local src=$1
	mkdir -p "$src"
	tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$src" -xf -
	"$cmake" -S "$src" -B "$src/out" -DBUILD_TESTING=OFF "${configure[@]}" \
		"-DZELK_PACKAGE_MAINTAINER=$maintainer" >/dev/null
	"$cmake" --build "$src/out" --parallel 2 --target zelk zelk64 manual_page >/dev/null
	(cd "$src/out" && SOURCE_DATE_EPOCH=1797552000 DEBFULLNAME=Other DEBEMAIL=other@example.org \
		"$cpack" -G DEB -B "$src/out/packages" >/dev/null)
}

first=$work/first
second=$work/a/much/longer/second/place
build_in "$first"
build_in "$second"
status=0
for file in loader/zelk loader/zelk64 packages/zelk_1.0.0_amd64.deb \
	packages/zelk-dbgsym_1.0.0_amd64.deb packages/zelk-dev_1.0.0_all.deb; do
	if cmp "$first/out/$file" "$second/out/$file"; then
		echo "$file: identical"
	else
		status=1
	fi
done
for deb in "$first"/out/packages/*.deb; do
	got=$(dpkg-deb -f "$deb" Maintainer)
	if [ "$got" != "$maintainer" ]; then
		echo "$deb: Maintainer is '$got', not the setting's '$maintainer'"
		status=1
	fi
done
exit $status
