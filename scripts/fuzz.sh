#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-asan, the tree of scripts/sanitize.sh, which has built them already when it ran first, and
# runs each for a bounded time from its seed corpus. New corpus entries and crash inputs go to a
# scratch directory, never into the repository. Fails when any harness finds a crash, and says
# where the input that caused it is.
#
#   FUZZ_TIME   seconds per harness (default 30)
#   FUZZ_JOBS   build parallelism (default 2)
#   FUZZ_PARALLEL  harnesses run side by side (default 2)
#   FUZZ_OUT    scratch directory (default: a new one under /tmp); kept when a harness fails
#   scripts/fuzz.sh [harness...]   only these (hjson ini records order recipe be2 jsons jsons_flat
#                                  msgpack)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

time_per=${FUZZ_TIME:-30}
jobs=${FUZZ_JOBS:-2}
build="$root/build-asan"
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
    harnesses=(hjson ini records order recipe be2 jsons jsons_flat msgpack)
fi

declare -A dict=([hjson]=hjson [ini]=ini [records]=ini [be2]=ini [order]=xml [recipe]=xml
                 [jsons]=jsons [jsons_flat]=jsons)

started=$SECONDS
"$root/scripts/sanitize.sh" --configure
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzz"); done
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/fuzz_build.log" 2>&1; then
    cat "$build/fuzz_build.log"
    echo "fuzz: the harnesses do not build"
    exit 1
fi
echo "fuzz: build took $((SECONDS - started)) s"

out=${FUZZ_OUT:-$(mktemp -d /tmp/kyr_fuzz.XXXXXX)}
mkdir -p "$out"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one harness for its time and writes its outcome lines to $work/result; the file
# $work/failed marks a crash.
run_harness() {
    local h="$1" exe="$build/fuzz/$1_fuzz" work="$out/$1" t0=$SECONDS runs cov f
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/crashes" "$work/tmp"
    cp "$root/fuzz/corpus/$h/"* "$work/corpus/"
    # A fixed seed by default, so that a run repeats the previous one's inputs (FUZZ_SEED=0 lets
    # libFuzzer choose).
    local args=(-seed="${FUZZ_SEED:-1}" -max_total_time="$time_per" -rss_limit_mb=2048 -timeout=10
                -print_final_stats=1 -artifact_prefix="$work/crashes/")
    if [[ -n "${dict[$h]:-}" ]]; then args+=(-dict="$root/fuzz/dict/${dict[$h]}.dict"); fi
    # The harnesses' own scratch files go under the run's directory, so a crash leaves none
    # behind elsewhere.
    if TMPDIR="$work/tmp" "$exe" "${args[@]}" "$work/corpus" >"$work/log.txt" 2>&1; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log.txt" | grep -o '[0-9]*$')
        cov=$(grep -o 'cov: [0-9]*' "$work/log.txt" | tail -1)
        echo "fuzz: $h ok, ${runs:-?} inputs, ${cov:-cov: ?}, $((SECONDS - t0)) s" >"$work/result"
    else
        touch "$work/failed"
        {
            echo "fuzz: $h FAILED after $((SECONDS - t0)) s; log $work/log.txt"
            grep -E 'ERROR|property violated|SUMMARY|deadly signal|uncaught|terminate' \
                "$work/log.txt" | head -5 | sed 's/^/    /' || true
            for f in "$work/crashes/"*; do
                [[ -e "$f" ]] && echo "    crash input: $f (replay: $exe $f)"
            done
        } >"$work/result"
    fi
}

# Each harness is single-threaded: FUZZ_PARALLEL of them run side by side (default 2, one per core
# of a small machine), each for its full time. Results are printed in the order of the list.
parallel=${FUZZ_PARALLEL:-2}
failed=()
for ((i = 0; i < ${#harnesses[@]}; i += parallel)); do
    batch=("${harnesses[@]:i:parallel}")
    for h in "${batch[@]}"; do run_harness "$h" & done
    wait
    for h in "${batch[@]}"; do
        cat "$out/$h/result" 2>/dev/null || echo "fuzz: $h gave no result"
        if [[ -e "$out/$h/failed" || ! -e "$out/$h/result" ]]; then failed+=("$h"); fi
    done
done
echo "fuzz: total $((SECONDS - started)) s"

if ((${#failed[@]})); then
    echo "fuzz: crashes found in: ${failed[*]}; inputs and logs kept in $out"
    exit 1
fi
[[ -z "${FUZZ_OUT:-}" ]] && rm -rf "$out"
exit 0
