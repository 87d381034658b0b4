#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest and the build: cmake/wine-run.sh WINE64 PROGRAM ARGS
#
# The program writes into files, shown once it has ended, never into the pipe ctest reads: the
# processes Wine starts on the program's behalf (the desktop, for the first program that makes a
# console) inherit its output and live on after it, and ctest would wait for them to close that
# pipe, that is until every other test on the desktop has ended.
#
# Windows programs end their standard output's lines with CR LF; the CR is stripped, since ctest's
# discovery of the test cases reads the names line by line and would take the CR into them. A
# test program that ran no test at all (a filter that selects nothing) fails instead of passing.
# The environment (WINEPREFIX and the rest) comes from the toolchain's emulator line.
set -uo pipefail
wine64="$1"
shift
out="$(mktemp)" err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
# Now and then Wine ends a program at once with a failure and not a word on either stream, before
# the program ran (seen with the tests running two at a time on one Wine server; the same command
# passes when run again). A program of ours that ran wrote something first (every test program
# names its tests), so that case alone is run again, at most twice, and said so.
for attempt in 1 2 3; do
    "$wine64" "$@" </dev/null >"$out" 2>"$err"
    status=$?
    if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -eq 3 ]; then break; fi
    echo "wine-run: Wine ended $1 with status $status before it wrote anything; running it again" >&2
    sleep "$attempt"
done
sed 's/\r$//' "$err" >&2
awk '
    { sub(/\r$/, ""); print }
    /^\[==========\] 0 tests from 0 test suites? ran/ { none = 1 }
    END { if (none) { print "wine-run: the filter selected no test" > "/dev/stderr"; exit 3 } }' "$out"
listed=$?
if [ "$status" -ne 0 ]; then exit "$status"; fi
exit "$listed"
