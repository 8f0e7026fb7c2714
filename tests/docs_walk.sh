#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Follows one document's commands literally and in order, as a reader would,
# in a fresh copy of the source tree.
# Usage: docs_walk.sh SOURCE_DIR DOCUMENT [--restores-usr-local]
#
# Every fenced ```sh block of DOCUMENT runs, in one bash -e, from the top of
# the copy; a block right after the line "<!-- walk: by hand, ... -->" is
# left to the reader (it says why).  A ```text block that follows a block
# with nothing but blank lines between is what that block prints, standard
# output and error together, compared line for line once the parts that
# differ from run to run are put in the document's words: the copy's path
# is /home/you/zelk, mktemp's names are tmp.XXXXXXXXXX under /tmp,
# addresses are 0x..., and environment sizes and times are N.
#
# The walk runs in a mount namespace of its own, with a copy of the
# directories Debian 12 makes in /usr/local over the real one, so nothing
# it installs reaches the system.  Afterwards TMPDIR must be empty, the
# tree must hold only what it held outside its build directories, and,
# with --restores-usr-local, /usr/local must be as it was.
set -euo pipefail
source_dir=$1
document=$2
restores_usr_local=${3:-}

fail() {
	echo "docs-walk: $document: $*" >&2
	exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-walk.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/tmp" "$work/home" "$work/usr-local" "$work/out" "$work/expected"
tar -C "$source_dir" --exclude=./.git --exclude='./build*' --exclude-tag-all=CMakeCache.txt \
	-cf - . | tar -C "$work/tree" -xf -
tree=$(cd "$work/tree" && pwd -P)
tmp=$work/tmp
tmp_real=$(cd "$tmp" && pwd -P)

# What base-files makes in /usr/local on Debian 12.
(cd "$work/usr-local" && mkdir -p bin etc games include lib sbin share/man src && ln -s share/man man)

# The blocks, in order, into one script; the expected outputs apart.
awk -v out="$work/out" -v expected="$work/expected" -v script="$work/walk.sh" '
	function fail(why) { print "line " NR ": " why > "/dev/stderr"; failed = 1; exit 1 }
	BEGIN { print "set -e" > script }
	state == "sh" && /^```$/ { state = ""; after = walked; next }
	state == "sh" { if (walked) print > script; next }
	state == "text" && /^```$/ { state = ""; close(file); next }
	state == "text" { print > file; next }
	state == "other" && /^```$/ { state = ""; next }
	state == "other" { next }
	/^<!-- walk: by hand, .* -->$/ { by_hand = 1; after = 0; next }
	/^```sh$/ {
		state = "sh"; walked = !by_hand; by_hand = 0
		if (walked) { n++; print "exec >\"" out "/" n "\" 2>&1" > script }
		next
	}
	by_hand { fail("a by-hand mark not followed by a sh block") }
	/^```text$/ {
		state = "text"; file = after ? expected "/" n : "/dev/null"; after = 0
		next
	}
	/^```/ { state = "other"; after = 0; next }
	/^[[:space:]]*$/ { next }
	{ after = 0 }
	END {
		if (failed) exit 1
		if (state != "") fail("a block is not closed")
		print "exec >\"" out "/end\" 2>&1" > script
	}
' "$work/tree/$document" || fail "cannot read its blocks"

# The files outside the build directories, before and after.
files_of_tree() {
	(cd "$work/tree" && find . \( -path ./build -o -path './build-*' \) -prune -o -print | sort)
}
files_of_tree >"$work/tree-before"

if [ "$(id -u)" -eq 0 ]; then
	namespace=(unshare -m --propagation private)
else
	namespace=(unshare -Urm --propagation private)
fi
if ! "${namespace[@]}" true 2>/dev/null; then
	echo "docs-walk: skipped: no mount namespace of its own can be made here (${namespace[*]})"
	exit 77
fi

status=0
(cd "$tree" && env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
	HOME="$work/home" TMPDIR="$tmp" LANG=C.UTF-8 JOBS=2 \
	"${namespace[@]}" bash -c 'mount --bind "$1" /usr/local && exec bash "$2"' \
	walk "$work/usr-local" "$work/walk.sh") || status=$?
if [ ! -e "$work/out/end" ]; then
	last=$(cd "$work/out" && ls | sort -n | tail -n 1)
	if [ -z "$last" ]; then
		echo "docs-walk: $document: the walk ended with status $status before its first block" >&2
		exit 1
	fi
	echo "docs-walk: $document: block $last ends with status $status; it printed:" >&2
	cat "$work/out/$last" >&2
	exit 1
fi

# A run's output in the document's words.
normalized() {
	local text
	text=$(cat "$1")
	text=${text//"$tree"/\/home\/you\/zelk}
	text=${text//"$tmp_real/"/\/tmp\/}
	text=${text//"$tmp/"/\/tmp\/}
	printf '%s\n' "$text" | sed -E -e 's/tmp\.[A-Za-z0-9]{10}/tmp.XXXXXXXXXX/g' \
		-e 's/0x[0-9a-f]+/0x.../g' -e 's/environment entries: [0-9]+/environment entries: N/' \
		-e 's/[0-9]+ us after the start/N us after the start/'
}
for want in "$work"/expected/*; do
	[ -e "$want" ] || continue
	block=$(basename "$want")
	if ! diff -u --label "$document, block $block, as written" --label "as it ran" \
		<(normalized "$want") <(normalized "$work/out/$block") >&2; then
		status=1
	fi
done

left=$(find "$tmp" -mindepth 1 -maxdepth 1)
[ -z "$left" ] || { echo "docs-walk: $document: left in TMPDIR: $left" >&2; status=1; }
files_of_tree >"$work/tree-after"
diff -u --label "the tree before" --label "after the walk" "$work/tree-before" "$work/tree-after" >&2 ||
	{ echo "docs-walk: $document: the walk left files in the tree outside build/ and build-*/" >&2; status=1; }
if [ "$restores_usr_local" = --restores-usr-local ]; then
	(cd "$work/usr-local" && find . | sort) >"$work/usr-local-after"
	printf '%s\n' . ./bin ./etc ./games ./include ./lib ./man ./sbin ./share ./share/man ./src |
		diff -u --label "/usr/local before" --label "after the walk" - "$work/usr-local-after" >&2 ||
		{ echo "docs-walk: $document: the walk left files in /usr/local" >&2; status=1; }
fi
[ $status -eq 0 ] && echo "docs-walk: $document: every block ran as written"
exit $status
