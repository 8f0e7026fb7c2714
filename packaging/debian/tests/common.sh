# SPDX-License-Identifier: MIT
# Shared by the tests of the installed packages (sourced, not run): both
# loaders' names and places, a runtime built for either, and exact checks.
# shellcheck disable=SC2034 # what it sets is for the tests that source it
set -eu

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${AUTOPKGTEST_TMP:-${TMPDIR:-/tmp}}/zelk-test.XXXXXX")
work=$(realpath "$work")
failed=0
made=""  # the runtimes this test put into installed places
made_dirs=""  # and the directories it made for them, deepest first

cleanup() {
	for file in $made; do
		rm -f "$file"
	done
	for dir in $made_dirs; do
		rmdir "$dir" 2>/dev/null || true
	done
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The loaders, as "loader processor-directory lib-directory bits trace-name".
loaders="zelk64:x86_64-unix:lib64:64:x86-64 zelk:i386-unix:lib32:32:i386"

# Sets loader, processor, libdir, bits and trace_name from one of $loaders.
use_loader() {
	IFS=: read -r loader processor libdir bits trace_name <<ROW
$1
ROW
	place=/usr/$libdir/zelk/$processor
	location=/usr/bin/../$libdir/zelk/$processor/ruvex.so
}

# Builds runtime.c for the current processor as $1/ruvex.so; "$2" names
# who built it in what it prints, the rest are extra compiler arguments.
build_runtime() {
	out=$1 by=$2
	shift 2
	mkdir -p "$out"
	gcc -m"$bits" -std=c99 -Wall -Wextra -Werror -O2 -fPIC -fvisibility=hidden -shared \
		-Wl,--no-undefined -DBUILT_BY="\"$by\"" -DPROCESSOR="\"$processor\"" "$@" \
		-o "$out/ruvex.so" "$here/runtime.c" -ldl
}

# Claims the current processor's installed place, which must hold no
# runtime: what the test puts there goes when the test ends.
claim_place() {
	if [ -e "$place/ruvex.so" ]; then
		echo "$place/ruvex.so is there already: this test needs the place empty" >&2
		exit 1
	fi
	made="$made $place/ruvex.so"
	for dir in "/usr/$libdir" "/usr/$libdir/zelk" "$place"; do
		[ -d "$dir" ] || made_dirs="$dir $made_dirs"
	done
}
# Puts the runtime $1 at the current processor's installed place.
install_runtime() {
	claim_place
	install -D -m 0644 "$1" "$place/ruvex.so"
}
remove_runtime() {
	rm -f "$place/ruvex.so"
}

# What runtime.c prints: report BUILT_BY OPENED_AS ARGV0 [ARG...].
report() {
	by=$1 opened=$2
	shift 2
	printf '%s runtime (%s) has the process\n' "$by" "$processor"
	i=0
	for arg; do
		printf 'argv[%d]: %s\n' "$i" "$arg"
		i=$((i + 1))
	done
	printf 'opened as: %s\n' "$opened"
}

# expect WHAT STATUS STDOUT STDERR COMMAND...: the command's exit status,
# whole standard output and whole standard error, exactly ("" for none;
# else the text and a final newline).
expect() {
	what=$1 want_status=$2 want_out=$3 want_err=$4
	shift 4
	bad=0 status=0
	"$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
	for stream in out err; do
		if [ "$stream" = out ]; then want=$want_out; else want=$want_err; fi
		if [ -n "$want" ]; then printf '%s\n' "$want"; fi >"$work/want"
		if ! cmp -s "$work/want" "$work/$stream"; then
			echo "FAIL: $what: standard $stream differs (- wanted, + got):"
			diff -u "$work/want" "$work/$stream" | tail -n +3 || true
			bad=1
		fi
	done
	if [ "$status" != "$want_status" ]; then
		echo "FAIL: $what: exit status $status, not $want_status"
		bad=1
	fi
	if [ "$bad" = 1 ]; then failed=1; else echo "ok: $what"; fi
}

finish() {
	[ "$failed" = 0 ] || { echo "some checks failed"; exit 1; }
}
