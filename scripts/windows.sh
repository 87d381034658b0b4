#!/usr/bin/env bash
# Builds the system for 64-bit Windows with the mingw-w64 cross compiler into build/windows and
# runs its test suite under Wine.
#
#   scripts/windows.sh              ensure the dependency cache, configure, build, run the tests
#   scripts/windows.sh --build      ensure the dependency cache, configure and build only
#   scripts/windows.sh --test       run the tests of the existing build only
#   scripts/windows.sh -- ARGS      extra arguments for ctest (-R pattern, ...)
#
# Environment: KYR_WIN_JOBS (parallel build jobs, at most 2, the default), KYR_WIN_TEST_JOBS (tests
# side by side, default 4: most wait on the processes they start), KYR_WIN_BUILD (the build
# directory), CMAKE_CXX_COMPILER_LAUNCHER / CCACHE_BASEDIR as usual for ccache.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KYR_WIN_BUILD:-$repo/build/windows}"
jobs="${KYR_WIN_JOBS:-2}"
((jobs > 2)) && jobs=2
test_jobs="${KYR_WIN_TEST_JOBS:-4}"

do_build=1
do_test=1
ctest_args=()
while (($#)); do
    case "$1" in
        --build) do_test=0 ;;
        --test) do_build=0 ;;
        --)
            shift
            ctest_args=("$@")
            break
            ;;
        -h | --help)
            sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -n 's/^# \{0,1\}//p'
            exit 0
            ;;
        *)
            echo "windows.sh: unknown argument: $1" >&2
            exit 2
            ;;
    esac
    shift
done

say() { echo "windows.sh: $*" >&2; }

if ((do_build)); then
    start=$SECONDS
    # The last line of the dependency script's output is the prefix; it builds the cache first
    # when it is missing.
    prefix="$("$repo/scripts/windows-deps.sh" --print-prefix 2>/dev/null || true)"
    if [ -z "$prefix" ]; then
        prefix="$("$repo/scripts/windows-deps.sh" | tail -n 1)"
    fi
    [ -d "$prefix" ] || {
        say "no dependency prefix"
        exit 1
    }
    launcher=()
    if command -v ccache >/dev/null; then
        export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$repo}"
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    # Optimised as the Linux build, without debug information: it is not debugged here, and
    # without it a compile takes about a quarter less time and the static links far less.
    "$repo/scripts/configure.sh" "$build" -S "$repo" --toolchain "$repo/cmake/mingw-w64-x86_64.cmake" \
        -DKYR_WIN_DEPS="$prefix" -DKYR_BENCH=OFF \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
        "${launcher[@]}" >/dev/null
    # Test discovery runs the test programs under Wine while building; its server must be up.
    "$repo/scripts/windows-deps.sh" --start-wine >/dev/null
    nice -n 10 cmake --build "$build" -j "$jobs"
    say "build took $((SECONDS - start)) s"
fi

if ((do_test)); then
    start=$SECONDS
    "$repo/scripts/windows-deps.sh" --start-wine >/dev/null
    status=0
    ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "${ctest_args[@]}" || status=$?
    "$repo/scripts/windows-deps.sh" --stop-wine
    say "tests took $((SECONDS - start)) s"
    exit "$status"
fi
