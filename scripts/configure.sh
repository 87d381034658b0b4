#!/usr/bin/env bash
# Configures a build directory for Ninja: scripts/configure.sh BUILD_DIR [cmake arguments...].
# A directory that an older checkout configured for another generator is configured afresh, its
# objects rebuilt once; CMake would otherwise refuse it.
set -euo pipefail
build="$1"
shift
cache="$build/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    echo "configure: $build was made for another generator; configuring it afresh for Ninja" >&2
    rm -rf "$cache" "$build/CMakeFiles"
fi
exec cmake -B "$build" -G Ninja "$@"
