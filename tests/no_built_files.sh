#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# No file git tracks is a build output, whatever its name: a file is judged
# by its first bytes (ELF objects, programs and libraries; ar archives, as
# static libraries and Debian packages are; thin archives; LLVM bitcode;
# GCC's precompiled headers; Python's compiled modules; the files CMake
# generates into a build directory).  Everything tracked travels into every
# package build.  Skips (77) where the source is no git checkout of its
# own, as in a build from a source package.
# Usage: no_built_files.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd -P)
if ! command -v git >/dev/null; then
	echo "skipped: git is not installed, so what it tracks is unknown"
	exit 77
fi
# The checkout may belong to another user than the one testing.
git=(git -c "safe.directory=$src" -C "$src")
top=$("${git[@]}" rev-parse --show-toplevel 2>/dev/null || true)
if [ -z "$top" ] || [ "$(cd "$top" && pwd -P)" != "$src" ]; then
	echo "skipped: $src is not a git checkout of its own (a source package's tree, say)"
	exit 77
fi

# What the file's first bytes, in hex, say it is; nothing for a file that
# is no build output.
kind_of() {
	case $1 in
	7f454c46*) echo "an ELF file" ;;
	213c617263683e0a*) echo "an ar archive" ;;
	213c7468696e3e0a*) echo "a thin ar archive" ;;
	4243c0de* | dec0170b*) echo "LLVM bitcode" ;;
	67706368*) echo "a GCC precompiled header" ;;
	# A version number, CR LF, then flags 0 to 3 as a 32-bit word.
	????0d0a0[0-3]000000*) echo "a compiled Python module" ;;
	# "# CMAKE generated file" (its Makefiles, its dependency files)
	# and "# This is the CMakeCache file."
	2320434d414b452067656e65726174656420* | 2320546869732069732074686520434d616b654361636865*)
		echo "a file CMake generates into a build directory" ;;
	esac
}

found=0
while IFS= read -r -d '' name; do
	file=$src/$name
	# A symbolic link or a deleted file has no content of its own here.
	[ -f "$file" ] && [ ! -L "$file" ] || continue
	magic=$(head -c 32 -- "$file" | od -An -tx1 | tr -d ' \n')
	kind=$(kind_of "$magic")
	if [ -n "$kind" ]; then
		echo "git tracks $name, $kind: a build output, which belongs in no commit" >&2
		found=1
	fi
done < <("${git[@]}" ls-files -z)
exit $found
