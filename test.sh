#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the Linux build, the check of
# function sizes and the tests, the same under AddressSanitizer and UndefinedBehaviorSanitizer, the
# fuzz harnesses, and the Windows build with its check and its tests under Wine. Ends with what
# each stage took (wall clock and the CPU time of its processes).
#
# The Windows libraries are built once into a cache outside the checkout (scripts/windows-deps.sh);
# on a machine without that cache they are built in the background while the Linux stages run,
# with their output in build/windows-deps.log, shown when they fail.
#
#   KYR_SKIP_WINDOWS=1   the Linux stages only
set -euo pipefail
cd "$(dirname "$0")"

started=$SECONDS
summary=()
# Sets cpu to the CPU seconds used so far by the processes this script waited for (`times` must
# run in this shell: a subshell counts only its own).
cpu_file=$(mktemp)
cpu=0
cpu_now() {
    times >"$cpu_file"
    cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/);
                         printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$cpu_file")
}
stage() {
    local name="$1" t0=$SECONDS c0
    cpu_now
    c0=$cpu
    shift
    "$@"
    cpu_now
    summary+=("$(printf '%-22s %5d s wall %6d s CPU' "$name" $((SECONDS - t0)) $((cpu - c0)))")
}
deps_pid=""
finish() {
    local status=$?
    [ -n "$deps_pid" ] && kill "$deps_pid" 2>/dev/null
    rm -f "$cpu_file"
    echo "test.sh: what each stage took"
    printf '  %s\n' "${summary[@]}"
    printf '  %-22s %5d s wall\n' "total" $((SECONDS - started))
    exit $status
}
trap finish EXIT

windows=1
[ "${KYR_SKIP_WINDOWS:-0}" = 1 ] && windows=0

stage "Linux packages" scripts/deps.sh
mkdir -p build
if ((windows)); then
    scripts/windows-deps.sh >build/windows-deps.log 2>&1 &
    deps_pid=$!
fi

jobs=$(nproc)
linux_build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "$jobs"
}
stage "Linux build" linux_build
# The Windows sources are measured once their build exists, after the Windows build.
stage "function size" scripts/check-functions.sh --linux
stage "Linux tests" ctest --test-dir build --output-on-failure -j "$jobs"
stage "sanitizers" scripts/sanitize.sh
stage "fuzzing" scripts/fuzz.sh
((windows)) || exit 0

windows_deps() {
    local pid=$deps_pid
    deps_pid=""
    if ! wait "$pid"; then
        cat build/windows-deps.log
        echo "test.sh: the Windows dependencies could not be prepared"
        return 1
    fi
    tail -n 3 build/windows-deps.log
}
stage "Windows deps (wait)" windows_deps
stage "Windows build" scripts/windows.sh --build
stage "function size (Win)" scripts/check-functions.sh --windows
stage "Windows tests" scripts/windows.sh --test
