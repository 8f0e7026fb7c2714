#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The scripts build with JOBS parallel jobs when it is set, and refuse a
# JOBS that is no positive whole number.  A copy of scripts/demo runs with
# a stand-in cmake that records how it was called.
# Usage: jobs_honoured.sh SOURCE_DIR
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-jobs.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/bin"
cp -r "$1/scripts" "$work/tree/"
cat >"$work/bin/cmake" <<'STAND_IN'
#!/bin/sh
echo "cmake $*" >>"$CALLS"
STAND_IN
chmod +x "$work/bin/cmake"
status=0

# The demo's loaders are missing under the stand-in, so it fails after
# building; only the calls matter.
CALLS=$work/calls JOBS=3 PATH="$work/bin:/usr/bin:/bin" bash "$work/tree/scripts/demo" \
	>/dev/null 2>&1 || true
want="cmake -S . -B build-demo -DBUILD_TESTING=OFF
cmake --build build-demo --parallel 3 --target zelk zelk64 ruvex_sample32 ruvex_sample64"
got=$(cat "$work/calls")
if [ "$got" != "$want" ]; then
	printf 'jobs: with JOBS=3 the demo called\n%s\nnot\n%s\n' "$got" "$want" >&2
	status=1
fi

for jobs in 0 x 2x ''; do
	rm -f "$work/calls"
	said=$(CALLS=$work/calls JOBS=$jobs PATH="$work/bin:/usr/bin:/bin" \
		bash "$work/tree/scripts/demo" 2>&1) && got=0 || got=$?
	if [ -z "$jobs" ]; then
		# Empty is unset: one job per processor.
		want="cmake --build build-demo --parallel $(nproc) --target zelk zelk64 ruvex_sample32 ruvex_sample64"
		grep -qxF -- "$want" "$work/calls" || { echo "jobs: with JOBS empty, not: $want" >&2; status=1; }
		continue
	fi
	want="demo: JOBS must be a positive whole number, not '$jobs'"
	if [ "$got" != 2 ] || [ "$said" != "$want" ] || [ -e "$work/calls" ]; then
		echo "jobs: JOBS='$jobs' gave status $got and '$said', not 2 and '$want', before any build" >&2
		status=1
	fi
done
exit $status
