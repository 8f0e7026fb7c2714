#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark refuses options it cannot run with: the reason and the
# usage on standard error, status 2, nothing on standard output, and nothing
# made in TMPDIR (it refuses before it lays out a start).
# Usage: bench_options.sh ZELK_BENCH
set -uo pipefail
bench=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-options.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
usage="usage: zelk_bench [--rounds N] [--seed S] [--no-callgrind]"
rounds="--rounds takes a whole number from 1 to 2147483647"
seed="--seed takes a whole number from 0 to 4294967295"
status=0

# Each row: the arguments, split at blanks, then the reason given.
while IFS='|' read -r args reason; do
	read -r -a argv <<<"$args"
	out=$(TMPDIR=$work/tmp "$bench" "${argv[@]}" 2>"$work/err")
	got=$?
	want=$(printf 'zelk_bench: %s\n%s' "$reason" "$usage")
	if [ "$got" != 2 ] || [ -n "$out" ] || [ "$(cat "$work/err")" != "$want" ]; then
		printf 'bench %s: status %s, output "%s", error\n%s\nwanted status 2, no output, error\n%s\n' \
			"$args" "$got" "$out" "$(cat "$work/err")" "$want" >&2
		status=1
	fi
	if [ -n "$(ls -A "$work/tmp")" ]; then
		echo "bench $args left files in TMPDIR" >&2
		status=1
	fi
done <<ROWS
--rounds 0|$rounds, not "0"
--rounds -3|$rounds, not "-3"
--rounds x|$rounds, not "x"
--rounds 3x|$rounds, not "3x"
--rounds 2147483648|$rounds, not "2147483648"
--seed seven|$seed, not "seven"
--seed -1|$seed, not "-1"
--seed 4294967296|$seed, not "4294967296"
--rounds|--rounds takes a value
--no-callgrind --seed|--seed takes a value
--round 3|unknown option "--round"
ROWS
exit $status
