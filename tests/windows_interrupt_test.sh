#!/usr/bin/env bash
# The console interrupt of the Windows service under Wine, sent as an operator's Ctrl+C reaches a
# program that Wine runs: SIGINT to the Wine process, which Wine hands to the program as a Ctrl+C
# console event. The service is interrupted in the middle of a long back-off sleep (its inbound
# pass fails every cycle: recipe_defaults is missing), and must log "keyboard interrupt" and
# "exiting", on the console and in its log file, and end with status 0 at once.
# Usage: windows_interrupt_test.sh SELVO_BRIDGE_EXE LIBSHCTL_EXE LIBSH_DIR SOURCE_DIR EMULATOR...
set -euo pipefail
exe=$1 libshctl=$2 libsh_dir=$3 src=$4
shift 4
# The emulator line without ctest's wrapper (cmake/wine-run.sh), which holds a program's output
# back until the program has ended: this test reads the service's console while it runs.
emulator=()
for arg in "$@"; do
    [[ "$arg" == */wine-run.sh ]] || emulator+=("$arg")
done

fail() {
    echo "FAIL: $*" >&2
    [ -f "${t:-}/err.txt" ] && sed 's/^/  | /' "$t/err.txt" >&2
    exit 1
}

t=$(mktemp -d)
pid=""
cleanup() {
    set +e
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    [ -n "${wine_pid:-}" ] && kill -KILL "$wine_pid" 2>/dev/null
    [ -n "${table:-}" ] && table remove >/dev/null 2>&1
    rm -rf "$t"
}
trap cleanup EXIT

plant="$t/plant"
# No recipe_defaults: every inbound pass fails, so the service backs off into long sleeps.
source "$src/tests/support/small_plant.sh"
small_plant "$plant" "$src"
conf="$plant/work/selvo_bridge.hjson"

export KYRSYS_ROOT="$t/kyrsys" LIBSH_SHM="/kyrint_$$"
# The plant's shared-memory library is found at the installation root.
mkdir -p "$KYRSYS_ROOT"
cp "$libsh_dir/libsh64.dll" "$KYRSYS_ROOT/"
# The plant's shared-memory table, which the service opens at start-up.
table() { "${emulator[@]}" "$libshctl" "$@"; }
table create "$src/demo/files/table.txt" >/dev/null || fail "cannot create the shared-memory table"
table=made

cd "$plant/work"
"${emulator[@]}" "$exe" -c "$conf" >"$t/out.txt" 2>"$t/err.txt" &
pid=$!

# The emulator may be a wrapper (cmake -E env) that starts Wine as its child: the program's own
# Wine process is the one whose command line begins with the executable and names this test's
# configuration.
wine_pid=""
for _ in $(seq 1 200); do
    for p in $(pgrep -f -- "$conf" || true); do
        first=$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -n 1 || true)
        [[ "$first" == *selvo_bridge.exe ]] && wine_pid=$p
    done
    [ -n "$wine_pid" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the service ended before it was interrupted"
    sleep 0.1
done
[ -n "$wine_pid" ] || fail "no Wine process of the service found"

# Three failing cycles: the service sleeps 8 seconds now.
for _ in $(seq 1 300); do
    n=$(grep -c 'ERROR: check_selvo_bridge exception' "$t/err.txt" || true)
    ((n >= 3)) && break
    kill -0 "$pid" 2>/dev/null || fail "the service ended before it was interrupted"
    sleep 0.1
done
((n >= 3)) || fail "the service did not reach its third failing cycle"
grep -q 'recipe_defaults' "$t/err.txt" || fail "the failing cycles do not name recipe_defaults"

kill -INT "$wine_pid"
# It ends at once, not after the rest of its sleep.
for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the service is still running 5 s after Ctrl+C"
status=0
wait "$pid" || status=$?
pid="" wine_pid=""
[ "$status" -eq 0 ] || fail "the service ended with status $status"

# The last two entries, on the console and in the log file alike.
entries() { grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{15}: ' "$1" | tr -d '\r' |
    sed -E 's/^[^ ]+ [^ ]+: //' | tail -n 2; }
expected=$'INFO: keyboard interrupt\nINFO: exiting'
[ "$(entries "$t/err.txt")" = "$expected" ] ||
    fail "the console does not end with the interrupt and the stop: $(entries "$t/err.txt")"
log="$t/kyrsys/log/selvo_bridge.log"
[ -f "$log" ] || fail "no log file at $log"
[ "$(entries "$log")" = "$expected" ] ||
    fail "the log file does not end with the interrupt and the stop: $(entries "$log")"
# The inbound pass never ran.
[ ! -e "$plant/export/archive" ] || fail "the inbound pass ran without recipe_defaults"
echo "the service took SIGINT as Ctrl+C during its back-off sleep and stopped with status 0"
