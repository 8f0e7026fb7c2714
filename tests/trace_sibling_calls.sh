#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tracing library passes the loader's dlopen on as a tail call, so that
# $ORIGIN in a candidate still means the loader's directory.  Built with
# flags that turn sibling calls off (as a packager's CXXFLAGS may), it must
# still: the libraries are built so, and a traced start along
# ZELKDLLPATH=$ORIGIN/../rt must open the runtime there, as the plain start
# does, with the same output and status and the whole trace as expected.
# Usage: trace_sibling_calls.sh CMAKE SOURCE_DIR CXX ZELK_TRACE \
#          [LOADER RUNTIME INSTALL_RELATIVE_DIR PROCESSOR_DIR PROCESSOR_NAME]...
set -euo pipefail
cmake=$1 source_dir=$2 compiler=$3 tool=$4
shift 4

work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-sibling.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$cmake" -S "$source_dir" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$compiler" \
	-DCMAKE_CXX_FLAGS=-fno-optimize-sibling-calls >/dev/null
"$cmake" --build "$work/build" --target zelk_trace_library32 zelk_trace_library64 >/dev/null

top=$work/top
mkdir -p "$top/bin"
cp "$tool" "$top/bin/zelk-trace"
cp -r "$work/build/trace/lib" "$top/lib"

failed=0
while [ $# -ge 5 ]; do
	loader=$1 runtime=$2 install_dir=$3 processor_dir=$4 processor=$5
	shift 5
	name=$(basename "$loader")
	rm -rf "$top/rt"
	mkdir -p "$top/rt/$processor_dir"
	cp "$loader" "$top/bin/$name"
	cp "$runtime" "$top/rt/$processor_dir/ruvex.so"
	env=(ZELKDLLPATH='$ORIGIN/../rt' "ZELK_TEST_LONG=$(printf 'l%.0s' {1..150})" A=1)
	status=0
	(cd "$top" && env -i "${env[@]}" "bin/$name" x >"$work/plain.out" 2>"$work/plain.err") || status=$?
	traced_status=0
	(cd "$top" && env -i "${env[@]}" bin/zelk-trace -o "$work/trace" "bin/$name" x \
		>"$work/traced.out" 2>"$work/traced.err") || traced_status=$?
	location=$top/bin/../$install_dir/ruvex.so
	candidate='$ORIGIN/../rt/'$processor_dir/ruvex.so
	sed -E 's/, [0-9]+ us after the start$//' "$work/trace" >"$work/trace.got"
	cat >"$work/trace.expected" <<-EOF
	zelk-trace: loader bin/$name ($processor)
	zelk-trace: own path: /proc/self/exe names $top/bin/$name
	zelk-trace: opening $location
	zelk-trace: tried $location: $location: cannot open shared object file: No such file or directory
	zelk-trace: ZELKDLLPATH read: \$ORIGIN/../rt
	zelk-trace: opening $candidate
	zelk-trace: tried $candidate: opened
	zelk-trace: $candidate has __zelk_main
	zelk-trace: handed the process over to __zelk_main
	EOF
	if [ "$status" != 0 ] || [ "$traced_status" != "$status" ] ||
		! cmp -s "$work/plain.out" "$work/traced.out" || ! cmp -s "$work/plain.err" "$work/traced.err" ||
		! cmp -s "$work/trace.expected" "$work/trace.got"; then
		echo "$name: traced start built without sibling calls differs: status $traced_status, plain $status" >&2
		diff "$work/trace.expected" "$work/trace.got" >&2 || true
		cat "$work/traced.err" >&2
		failed=1
	fi
done
exit "$failed"
