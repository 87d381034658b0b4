#!/usr/bin/env bash
# The Windows service and its installer under Wine, in the Wine prefix of the service tests
# (never the suite's shared prefix: Wine starts auto-start services whenever a session of a prefix
# begins), with the plant under that prefix's own drive C: and no KYRSYS_ROOT (a service sees
# none).
#
#   windows_service_test.sh PREFIX SELVO_BRIDGE_EXE LIBSH_DIR SOURCE_DIR PACKAGES_DIR WINE64
#                           EXCLUSIVE_WRITER_EXE
#
# 1. The executable registers itself (registry: start type automatic, image path quoted with
#    --service), is started with sc start, turns an order into an order file, is stopped with
#    sc stop (stopped, exit code 0) and removes itself. Meanwhile an exporter writes an order in
#    two steps and shares nothing while it writes: the service waits for it, converts the whole
#    order once it lets go and never takes it for a failed one.
# 2. The installer installs silently (programs, service, the configuration that a copy from the
#    zip used taken over from the "Start in" folder of its shortcut in the Startup folder),
#    upgrades over a running service (the program really replaced, the service running again,
#    the configuration kept) and the uninstaller removes service and programs and keeps the
#    configuration.
# Everything is uninstalled at the end, whatever happened, and the session ends.
set -uo pipefail
prefix=$1 exe=$2 libsh_dir=$3 src=$4 pkg_dir=$5 wine=$6 writer_exe=$7
source "$src/tests/support/wine_service_session.sh"

export LC_ALL=cs_CZ.UTF-8
unset KYRSYS_ROOT
c="$prefix/drive_c"
t=$(mktemp -d)

w() { LC_ALL=C "$wine" "$@" </dev/null 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }
cleanup() {
    w 'C:\Program Files\selvo test\selvo_bridge.exe' --uninstall-service >/dev/null 2>&1
    [ -f "$c/Program Files/selvo_bridge/uninstall.exe" ] &&
        w 'C:\Program Files\selvo_bridge\selvo_bridge.exe' --uninstall-service >/dev/null 2>&1
    wine_session_close
    # The prefix is the next test's: the plant and the programs go, Wine's own files stay.
    rm -rf "$c/kyrsys" "$c/ProgramData/selvo_bridge" "$c/Program Files/selvo test" \
        "$c/Program Files/selvo_bridge" "$c/old zip" "$t"
    find "$c/ProgramData/Microsoft/Windows/Start Menu/Programs" -maxdepth 2 \
        \( -name selvo_bridge.lnk -o -name another.lnk \) -delete 2>/dev/null
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -f "$c/kyrsys/log/selvo_bridge.log" ] && tail -n 30 "$c/kyrsys/log/selvo_bridge.log" >&2
    exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local limit=$1
    shift
    for _ in $(seq 1 $((limit * 4))); do
        "$@" && return 0
        sleep 0.25
    done
    return 1
}
# A shortcut (.lnk) that holds nothing but its "Start in" folder $2, written byte by byte as the
# format lays it out: a shortcut saved through the prefix's shell would make menu entries for it.
write_shortcut() {
    {
        printf '\x4c\x00\x00\x00'                                                  # header size
        printf '\x01\x14\x02\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\x46' # the shell link class
        printf '\x90\x00\x00\x00'                             # flags: a working folder, in UTF-16
        head -c 36 /dev/zero                                   # attributes, times, size, icon
        printf '\x01\x00\x00\x00'                             # shown normally
        head -c 12 /dev/zero                                   # hot key, reserved
        printf "\\x$(printf %02x ${#2})\\x00"                   # the folder's length in characters
        printf '%s' "$2" | iconv -f UTF-8 -t UTF-16LE
        head -c 4 /dev/zero                                    # no extra data
    } >"$1"
}
state_is() { w sc query selvo_bridge | grep -q "STATE.*$1"; }
service_key() { w reg query 'HKLM\System\CurrentControlSet\Services\selvo_bridge' "$@"; }
service_gone() { ! service_key >/dev/null 2>&1; }

[ -f "$prefix/system.reg" ] || fail "no Wine prefix in $prefix (made by windows_service_prefix.sh)"
wine_session_open "$prefix" "$wine" || fail "no Wine session for $prefix"
service_gone || fail "a service selvo_bridge is registered before the test"

# The plant, on C: of this prefix.
source "$src/tests/support/small_plant.sh"
small_plant "$c/kyrsys/plant" "$src" "recipe_defaults: { Variant: 1 }"
mkdir -p "$c/kyrsys/conf"
sed "s|$c|C:|g" "$c/kyrsys/plant/work/selvo_bridge.hjson" >"$c/kyrsys/conf/selvo_bridge.hjson"
cp "$libsh_dir/libsh64.dll" "$c/kyrsys/libsh64.dll"
conf_before=$(cat "$c/kyrsys/conf/selvo_bridge.hjson")

# ---- 1. Registered by the executable, from a folder with a space in its name.
mkdir -p "$c/Program Files/selvo test"
cp "$exe" "$c/Program Files/selvo test/selvo_bridge.exe"
prog='C:\Program Files\selvo test\selvo_bridge.exe'
out=$(w "$prog" --service 2>&1)
[ $? -eq 1 ] || fail "--service from a console did not end with 1"
out=$("$wine" "$prog" --install-service -c 'C:\kyrsys\conf\selvo_bridge.hjson' 2>&1 </dev/null | tr -d '\r')
[ $? -eq 0 ] || fail "--install-service failed: $out"
grep -q "registered the service selvo_bridge" <<<"$out" || fail "nothing said of the registration: $out"
echo "$out"
key=$(service_key) || fail "no service key in the registry"
grep -Eq 'Start[[:space:]]+REG_DWORD[[:space:]]+0x2' <<<"$key" || fail "not started automatically: $key"
grep -Fq '"C:\Program Files\selvo test\selvo_bridge.exe" --service -c C:\kyrsys\conf\selvo_bridge.hjson' <<<"$key" ||
    fail "image path: $key"
[ -d "$c/ProgramData/selvo_bridge" ] || fail "no working folder under ProgramData"

started=$(LC_ALL=C "$wine" sc start selvo_bridge 2>&1 </dev/null; echo "sc start: $?")
wait_for 30 state_is RUNNING || fail "the service is not running: $started $(w sc query selvo_bridge)"
# An exporter writes the order and holds it until the service has seen it held.
cp "$writer_exe" "$c/kyrsys/exclusive_writer.exe"
cp "$src/demo/files/P1ZAKB1001.xml" "$c/kyrsys/order.xml"
"$wine" 'C:\kyrsys\exclusive_writer.exe' 'C:\kyrsys\plant\export\P1ZAKB1001.xml' \
    'C:\kyrsys\order.xml' 'C:\kyrsys\go' </dev/null >"$t/writer.txt" 2>&1 &
writer=$!
waiting() { tr -d '\r' <"$c/kyrsys/log/selvo_bridge.log" 2>/dev/null | grep -q 'waiting for .*P1ZAKB1001.xml to be complete'; }
wait_for 60 waiting || fail "the service did not wait for the held order: $(cat "$t/writer.txt")"
[ -f "$c/kyrsys/plant/dis_man/P1ZAKB1001.ord" ] && fail "an order file from an order still being written"
touch "$c/kyrsys/go"
wait "$writer" || fail "the exporter failed: $(cat "$t/writer.txt")"
wait_for 60 test -f "$c/kyrsys/plant/dis_man/P1ZAKB1001.ord" || fail "no order file once the exporter let go"
wait_for 30 test -f "$c/kyrsys/plant/export/archive/P1ZAKB1001.xml" || fail "the held order was not archived"
cmp -s "$c/kyrsys/plant/export/archive/P1ZAKB1001.xml" "$src/demo/files/P1ZAKB1001.xml" ||
    fail "the archived order is not the whole order the exporter wrote"
# Not a failed order, nor any other error: an error line names no file.
errors=$(tr -d '\r' <"$c/kyrsys/log/selvo_bridge.log" | grep -E ': (ERROR|CRITICAL):')
[ -z "$errors" ] || fail "errors while the exporter held the order: $errors"
echo "the service converted an order its exporter held, once it was let go, without an error"

w sc stop selvo_bridge >/dev/null
wait_for 30 state_is STOPPED || fail "the service did not stop: $(w sc query selvo_bridge)"
w sc query selvo_bridge | grep -Eq 'WIN32_EXIT_CODE[[:space:]]*:[[:space:]]*0[[:space:]]' ||
    fail "stopped with an exit code: $(w sc query selvo_bridge)"
log=$(tr -d '\r' <"$c/kyrsys/log/selvo_bridge.log")
grep -q 'INFO: the service manager asked the service to stop' <<<"$log" || fail "no line for the stop request"
grep -q 'INFO: exiting' <<<"$log" || fail "no 'exiting'"
[ -f "$c/ProgramData/selvo_bridge/selvo_bridge.journal" ] || fail "the journal is not in the service's working folder"
w "$prog" --uninstall-service >/dev/null || fail "--uninstall-service failed"
service_gone || fail "the service is still registered"
echo "the executable's own service converted an order, stopped with exit code 0 and was removed"

# ---- 2. The installer.
setup=$(ls "$pkg_dir"/selvo_bridge-*-setup.exe 2>/dev/null | head -n 1)
[ -n "$setup" ] || fail "no installer in $pkg_dir"
installed="$c/Program Files/selvo_bridge"
# Moving from the zip: the configuration stands beside the old program, in the "Start in" folder
# of its shortcut among all users' Startup programs, and none in C:\kyrsys\conf.
mkdir -p "$c/old zip"
mv "$c/kyrsys/conf/selvo_bridge.hjson" "$c/old zip/selvo_bridge.hjson"
startup=$(find "$c/ProgramData/Microsoft/Windows/Start Menu/Programs" -maxdepth 1 -iname startup | head -n 1)
[ -n "$startup" ] || startup="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/StartUp"
mkdir -p "$startup"
printf 'not a shortcut' >"$startup/another.lnk"
write_shortcut "$startup/selvo_bridge.lnk" 'C:\old zip'
w "$setup" /S >/dev/null || fail "the silent install failed"
for f in selvo_bridge.exe kyr.exe INSTALL.txt uninstall.exe; do
    [ -f "$installed/$f" ] || fail "$f was not installed"
done
cmp -s "$installed/selvo_bridge.exe" "$exe" || fail "the installed program is not the build's"
[ "$(cat "$c/kyrsys/conf/selvo_bridge.hjson" 2>/dev/null)" = "$conf_before" ] ||
    fail "the configuration beside the zip's program was not taken over"
# A configuration in place is never replaced by one beside the zip's program.
printf '{ plant_prefix: OLD }\n' >"$c/old zip/selvo_bridge.hjson"
service_key >/dev/null || fail "the installer registered no service"
state_is STOPPED || fail "a first install started the service"
w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\selvo_bridge' |
    grep -q "DisplayVersion" || fail "no Add/Remove Programs entry with the version"

# An older program, running: the upgrade stops it, replaces it and starts it again.
cp "$exe" "$installed/selvo_bridge.exe.old" && printf 'x' >>"$installed/selvo_bridge.exe.old"
mv -f "$installed/selvo_bridge.exe.old" "$installed/selvo_bridge.exe"
w sc start selvo_bridge >/dev/null
wait_for 30 state_is RUNNING || fail "the installed service does not run"
w "$setup" /S >/dev/null || fail "the upgrade failed"
cmp -s "$installed/selvo_bridge.exe" "$exe" || fail "the upgrade did not replace the program"
wait_for 30 state_is RUNNING || fail "the service is not running again after the upgrade"
[ "$(cat "$c/kyrsys/conf/selvo_bridge.hjson")" = "$conf_before" ] || fail "the upgrade replaced the configuration"

w "$installed/uninstall.exe" /S >/dev/null
# The uninstaller copies itself away and returns at once.
wait_for 60 test ! -e "$installed/selvo_bridge.exe" || fail "the programs are still there"
wait_for 30 service_gone || fail "the service is still registered after the uninstall"
[ "$(cat "$c/kyrsys/conf/selvo_bridge.hjson")" = "$conf_before" ] || fail "the uninstaller touched the configuration"
[ -f "$c/kyrsys/log/selvo_bridge.log" ] || fail "the uninstaller removed the log"
echo "the installer installed, upgraded a running service and uninstalled, keeping the configuration"
