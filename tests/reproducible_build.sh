#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# reproducible_build.sh CMAKE CPACK SOURCE [CMAKE-ARG...]: builds the loaders
# and the Debian packages twice, from copies of SOURCE's sources (no git,
# no build directory) in two different directories configured with the
# CMAKE-ARGs, and fails unless both builds give byte-identical zelk, zelk64
# and packages (zelk, zelk-dbgsym and zelk-dev).  Whatever of the
# builder's may leak differs between the two: the directory, the umask (022, 002), the locale (C, C.UTF-8), the time
# zone (UTC, UTC+14) and SOURCE_DATE_EPOCH, unset in the first build, as
# from a release tarball, and in the second the date of CHANGELOG.md's
# newest entry, which the packages take when it is unset.  Both set a
# maintainer, which must win over the environment's.
set -euo pipefail
cmake=$1 cpack=$2 source=$3
shift 3
configure=("$@")
maintainer="Reproducible Build <reproducible@example.org>"
newest=$(sed -n 's/^## [^ ]* (\([0-9-]*\))$/\1/p' "$source/CHANGELOG.md" | head -1)
epoch=$(date -u -d "$newest" +%s)

work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# build_in DIR UMASK LOCALE TZ [SOURCE_DATE_EPOCH]
build_in() {
	local src=$1
	mkdir -p "$src"
	tar -C "$source" --exclude=./.git --exclude='./build*' --exclude-tag-all=CMakeCache.txt \
		-cf - . | tar -C "$src" -xf -
	(
		umask "$2"
		export LC_ALL=$3 TZ=$4
		unset SOURCE_DATE_EPOCH
		[ -z "${5:-}" ] || export SOURCE_DATE_EPOCH=$5
		"$cmake" -S "$src" -B "$src/out" -DBUILD_TESTING=OFF "${configure[@]}" \
			"-DZELK_PACKAGE_MAINTAINER=$maintainer" >/dev/null
		"$cmake" --build "$src/out" --parallel 2 --target zelk zelk64 zelk-trace \
			zelk_trace_library32 zelk_trace_library64 manual_page >/dev/null
		cd "$src/out"
		DEBFULLNAME=Other DEBEMAIL=other@example.org "$cpack" -G DEB -B "$src/out/packages" >/dev/null
	)
}

first=$work/first
second=$work/a/much/longer/second/place
build_in "$first" 022 C UTC
build_in "$second" 002 C.UTF-8 '<+14>-14' "$epoch"
status=0
packages=$(cd "$first/out" && ls packages/*.deb)
if [ "$(echo "$packages" | wc -l)" -ne 3 ]; then
	echo "not three packages: $packages"
	status=1
fi
for file in loader/zelk loader/zelk64 $packages; do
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
