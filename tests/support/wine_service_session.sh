# One Wine session in the Wine prefix of the service tests, kept apart from the suite's shared
# prefix: Wine starts a prefix's auto-start services whenever a session of it begins.
# Sourced; usage:
#   wine_session_open PREFIX WINE64   the session begins and lives until wine_session_close
#   wine_session_close                every process of the prefix ends, its registry is saved
#
# Exactly one session, started by one program. Wine's loader runs the prefix's boot (and with it
# services.exe, which holds the service database) for the first program of a session; running
# "wineboot -i" besides starts a second services.exe in the same session. Each of the two keeps
# its own list of services and both answer on the service manager's pipe, so a service
# registered through one is unknown to the other: "sc start" then fails with 1060, or the
# service's own process reaches the wrong one and never starts.
# The server is kept running between the programs (-p): a server that exits when a program ends
# makes every later program begin a new session, which starts the auto-start service by itself.
wine_session_open() {
    export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wine_session_wine=$2
    wine_session_server=$(command -v wineserver || echo "$(dirname "$2")/wineserver")
    mkdir -p "$WINEPREFIX"
    # A server left by an interrupted run of this prefix goes first.
    "$wine_session_server" -k </dev/null >/dev/null 2>&1
    "$wine_session_server" -w </dev/null >/dev/null 2>&1
    "$wine_session_server" -p </dev/null >/dev/null 2>&1 || return 1
    # The first program waits for the boot it started (a new prefix is made by it).
    "$wine_session_wine" reg query 'HKLM\System\CurrentControlSet\Services' </dev/null \
        >/dev/null 2>&1
}

wine_session_close() {
    [ -n "${wine_session_server:-}" ] || return 0
    "$wine_session_server" -k </dev/null >/dev/null 2>&1
    "$wine_session_server" -w </dev/null >/dev/null 2>&1
    return 0
}
