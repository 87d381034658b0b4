#!/usr/bin/env bash
# Benchmarks of the service as a whole, on the built executables and a plant folder made for the
# run (removed afterwards):
#
#   1. throughput: 1,000 orders in the from-selvo directory and 1,000 batch evidence files in the
#      from-manager directory; the time from the start of the service until every input has been
#      archived (start-up and one pass over both directories, every output written and synced);
#   2. idle cost: the service with nothing to do, over IDLE_SECONDS (default 60): CPU time from
#      /proc/PID/stat (utime + stime) and resident memory from /proc/PID/status (VmRSS, VmHWM).
#      Targets: under 0.1 % of one core, under 16 MB resident.
#
# Usage:   [KYR_BENCH_DIR=/tmp] bench/service_bench.sh BUILD_DIR [IDLE_SECONDS] [COUNT]
#          (the plant folder is made under KYR_BENCH_DIR; /dev/shm takes the disk out of it)
# Example: cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release &&
#          cmake --build build-rel --target selvo_bridge libshctl -j2 &&
#          bench/service_bench.sh build-rel
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: service_bench.sh BUILD_DIR [IDLE_SECONDS] [COUNT]}" && pwd)"
idle_seconds="${2:-60}"
count="${3:-1000}"
exe="$build/selvo_bridge/selvo_bridge"
ctl="$build/tools/libshctl"
data="$here/tests/data"
for f in "$exe" "$ctl"; do [ -x "$f" ] || { echo "missing $f (build it first)" >&2; exit 2; }; done

plant="$(mktemp -d "${KYR_BENCH_DIR:-/tmp}/kyrbench_XXXXXX")"
# The service logs under its installation root; this keeps it out of the machine's /kyrsys.
export KYRSYS_ROOT="$plant/kyrsys"
export LIBSH_SHM="/kyrbench_$$"
pid=""
cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    "$ctl" remove >/dev/null 2>&1 || true
    rm -rf "$plant"
}
trap cleanup EXIT

make_plant() {
    rm -rf "$plant"/*
    mkdir -p "$plant"/{work,set,tarnel,from_selvo,to_selvo,to_manager,from_manager}
    cp "$data/inbound/material_list.ini" "$plant/tarnel/material_list.ini"
    : > "$plant/tarnel/recipe_list.ini"
    printf '[AnalogInput_Coefficients]\nCoefficient1=0.5\n\n[AnalogInput_Offsets]\nOffset1=200\n' \
        > "$plant/set/settings.ini"
    cat > "$plant/work/selvo_bridge.hjson" <<CONF
{
  from_selvo: $plant/from_selvo
  to_selvo: $plant/to_selvo
  to_manager: $plant/to_manager
  from_manager: $plant/from_manager
  tarnel_material_list: $plant/tarnel/material_list.ini
  tarnel_recipe_list: $plant/tarnel/recipe_list.ini
  plant_prefix: P1
  settings_ini_fn: $plant/set/settings.ini
  material_order: [ "1003", "1004", null, "1001" ]
  material_delays: { Aggregate: 0, Cement: 2, Water: 5 }
  tarnel_recipe_defaults: { Variant: 1 }
  recipe_defaults: { Variant: 1, Mixing_Duration: 30 }
  graviton_scales: {
    W1: AI_VAL1
  }
}
CONF
}

start_service() {
    (cd "$plant/work" && exec "$exe" -c "$plant/work/selvo_bridge.hjson" 2> "$plant/service.log") &
    pid=$!
}

stop_service() {
    touch "$plant/work/quit"
    for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    wait "$pid" 2>/dev/null || true
    pid=""
}

now() { date +%s.%N; }
files_in() { { find "$1" -maxdepth 1 -type f 2>/dev/null || true; } | wc -l; }

printf 'IORSH_AI_01 L 1200\n' > /tmp/kyrbench_table_$$.txt
"$ctl" create /tmp/kyrbench_table_$$.txt
rm -f /tmp/kyrbench_table_$$.txt

# ---- 1. Throughput ------------------------------------------------------------------------------
make_plant
order="$(cat "$data/inbound/P1ZAKB4711.xml")"
be2="$(cat "$data/outbound/P1ZAKB4711.be2")"
for i in $(seq 100000 $((100000 + count - 1))); do
    printf '%s\n' "${order/<rid>4711<\/rid>/<rid>$i</rid>}" > "$plant/from_selvo/P1ZAKB$i.xml"
    printf '%s\n' "${be2/Number=4711/Number=$i}" > "$plant/from_manager/P1ZAKB$i.be2"
done
sync
t0="$(now)"
start_service
while [ "$(files_in "$plant/from_selvo/archive")" -lt "$count" ] ||
      [ "$(files_in "$plant/from_manager/archive")" -lt "$count" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "the service ended early:" >&2; tail "$plant/service.log" >&2; exit 1; }
    sleep 0.02
done
t1="$(now)"
stop_service
orders_out="$(files_in "$plant/to_manager")"
reports_out="$(files_in "$plant/to_selvo")"
errors="$(grep -c ': ERROR: ' "$plant/service.log" || true)"
awk -v a="$t0" -v b="$t1" -v n="$count" -v o="$orders_out" -v r="$reports_out" -v e="$errors" 'BEGIN {
    s = b - a
    printf "throughput: %d orders + %d batch evidence files archived in %.2f s (%.2f ms per file); %d order files, %d reports, %d errors\n", n, n, s, 1000 * s / (2 * n), o, r, e
}'

# ---- 2. Idle cost -------------------------------------------------------------------------------
make_plant
start_service
sleep 3  # start-up and the first cycles
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
c0="$(ticks)"; t0="$(now)"
sleep "$idle_seconds"
c1="$(ticks)"; t1="$(now)"
rss="$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")"
hwm="$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")"
threads="$(awk '/^Threads/ { print $2 }' "/proc/$pid/status")"
hz="$(getconf CLK_TCK)"
stop_service
awk -v c="$((c1 - c0))" -v hz="$hz" -v a="$t0" -v b="$t1" -v rss="$rss" -v hwm="$hwm" -v th="$threads" 'BEGIN {
    s = b - a; cpu = c / hz
    printf "idle: %.2f s CPU over %.1f s = %.3f %% of one core (target < 0.1 %%); VmRSS %.1f MB, VmHWM %.1f MB (target < 16 MB); %d threads\n", cpu, s, 100 * cpu / s, rss / 1024, hwm / 1024, th
}'
