#!/usr/bin/env bash
# Builds the project with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build-asan and
# runs every test group with ctest. Any sanitizer report fails the test that caused it, and so the
# script. The fuzz harnesses (scripts/fuzz.sh) are built in the same tree: the product's modules
# are compiled once, with the fuzzer's coverage instrumentation, for the tests and the harnesses.
#
#   scripts/sanitize.sh [--configure]   --configure: only configure build-asan (for scripts/fuzz.sh)
#   SANITIZE_JOBS   build parallelism (default 2)
#   SANITIZE_TEST_JOBS  tests side by side (default three per build job: most wait on processes)
#   SANITIZE_TESTS  ctest -R expression to run only some tests (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=${SANITIZE_JOBS:-2}
test_jobs=${SANITIZE_TEST_JOBS:-$((jobs * 3))}
build="$root/build-asan"

started=$SECONDS
# -O1 with line tables (-g1): sanitizer reports keep their file and line, and the build takes a
# fraction of the time of a fully optimised one with full debug information.
CC=clang CXX=clang++ "$root/scripts/configure.sh" "$build" -S "$root" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DKYR_SANITIZE=ON \
    -DKYR_FUZZ=ON -DKYR_BENCH=OFF -DKYR_TESTS=ON -DKYR_TEST_PCH=OFF >/dev/null
[ "${1:-}" = --configure ] && exit 0
cmake --build "$build" -j "$jobs"
echo "sanitize: build took $((SECONDS - started)) s"

# Leaks count as faults too; the processes the tests start inherit these settings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
t0=$SECONDS
status=0
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" ${SANITIZE_TESTS:+-R "$SANITIZE_TESTS"} \
    || status=$?
echo "sanitize: tests took $((SECONDS - t0)) s, total $((SECONDS - started)) s"
exit $status
