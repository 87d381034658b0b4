#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest and the build: cmake/wine-run.sh WINE64 PROGRAM ARGS
#
# Windows programs end their standard output's lines with CR LF; the CR is stripped, since ctest's
# discovery of the test cases reads the names line by line and would take the CR into them. A
# test program that ran no test at all (a filter that selects nothing) fails instead of passing.
# The environment (WINEPREFIX and the rest) comes from the toolchain's emulator line.
set -uo pipefail
wine64="$1"
shift
"$wine64" "$@" | awk '
    { sub(/\r$/, ""); print; fflush() }
    /^\[==========\] 0 tests from 0 test suites? ran/ { none = 1 }
    END { if (none) { print "wine-run: the filter selected no test" > "/dev/stderr"; exit 3 } }'
status=("${PIPESTATUS[@]}")
if [ "${status[0]}" -ne 0 ]; then exit "${status[0]}"; fi
exit "${status[1]}"
