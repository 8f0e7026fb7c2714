# SPDX-License-Identifier: MIT
# Sourced by the scripts: the number of parallel jobs they build and test
# with, $JOBS when set (to ask for fewer), else one per processor.
jobs=${JOBS:-$(nproc)}
case $jobs in
'' | *[!0-9]* | 0)
	echo "$(basename "$0"): JOBS must be a positive whole number, not '$jobs'" >&2
	exit 2
	;;
esac
