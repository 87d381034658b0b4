#!/usr/bin/env bash
# The Wine prefix the service tests share, made once per test run (a new prefix costs Wine's
# whole first boot) and removed after the last of them.
#
#   windows_service_prefix.sh make PREFIX WINE64     a new prefix, booted once and shut down
#   windows_service_prefix.sh remove PREFIX WINE64   its processes ended, the prefix removed
set -uo pipefail
mode=$1 prefix=$2 wine=$3
source "$(dirname "${BASH_SOURCE[0]}")/support/wine_service_session.sh"

# Ends whatever still runs in the prefix (a run that was interrupted) and removes it.
remove_prefix() {
    [ -d "$prefix" ] || return 0
    local wineserver
    wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
    WINEPREFIX=$prefix "$wineserver" -k </dev/null >/dev/null 2>&1
    WINEPREFIX=$prefix "$wineserver" -w </dev/null >/dev/null 2>&1
    rm -rf "$prefix"
}

case "$mode" in
    make)
        remove_prefix
        wine_session_open "$prefix" "$wine" || { echo "FAIL: no Wine server for $prefix" >&2; exit 1; }
        wine_session_close
        [ -f "$prefix/system.reg" ] && [ -d "$prefix/drive_c/windows/system32" ] ||
            { echo "FAIL: Wine made no prefix in $prefix" >&2; exit 1; }
        echo "Wine prefix for the service tests: $prefix"
        ;;
    remove) remove_prefix ;;
    *)
        echo "usage: $0 make|remove PREFIX WINE64" >&2
        exit 2
        ;;
esac
