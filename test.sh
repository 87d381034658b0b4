#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the Linux build, the tests with
# the check of function sizes beside them, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz harnesses of that build, and the Windows build with its
# check and its tests under Wine. Ends with what each stage took (wall clock and the CPU time of
# its processes).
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
    local file="${1:-$cpu_file}"
    times >"$file"
    cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/);
                         printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$file")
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
# A stage that runs beside the next ones at a lower priority: side_start NAME COMMAND... starts it,
# with its output held back, and side_wait waits for it, shows its output and adds its times.
side_pid=""
side_name=""
side_dir=$(mktemp -d)
side_start() {
    side_name="$1"
    shift
    (
        t0=$SECONDS
        status=0
        nice -n 10 "$@" || status=$?
        cpu_now "$side_dir/cpu"
        echo "$((SECONDS - t0)) $cpu" >"$side_dir/result"
        exit $status
    ) >"$side_dir/output" 2>&1 &
    side_pid=$!
}
side_wait() {
    local status=0 wall side_cpu
    wait "$side_pid" || status=$?
    side_pid=""
    cat "$side_dir/output"
    read -r wall side_cpu <"$side_dir/result" || { wall=0; side_cpu=0; }
    summary+=("$(printf '%-22s %5d s wall %6d s CPU (beside the next)' "$side_name" "$wall" \
                 "$side_cpu")")
    return $status
}
deps_pid=""
finish() {
    local status=$?
    [ -n "$deps_pid" ] && kill "$deps_pid" 2>/dev/null
    [ -n "$side_pid" ] && kill "$side_pid" 2>/dev/null
    rm -rf "$cpu_file" "$side_dir"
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
    scripts/configure.sh build -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "$jobs"
}
stage "Linux build" linux_build
# Most tests wait on the processes they start, the service's cycles and its back-off: they run
# three to a core, and the check of function sizes, which keeps the cores busy, runs beside them.
# The Windows sources are measured once their build exists, after the Windows build.
side_start "function size" scripts/check-functions.sh --linux
stage "Linux tests" ctest --test-dir build --output-on-failure -j $((jobs * 3))
side_wait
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
