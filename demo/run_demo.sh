#!/usr/bin/env bash
# Runs the service on a demo plant folder (BUILD/demo), creating it when missing, beside a
# simulated order manager; the folder is also the service's installation root (KYRSYS_ROOT).
# Orders and a recipe export are dropped into the dispatch export directory at start; watch them
# become order files, batch evidence and batch reports.
# Usage: demo/run_demo.sh BUILD_DIR [--reset]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run_demo.sh BUILD_DIR [--reset]}" && pwd)"
plant="$build/demo"
[ "${2:-}" = "--reset" ] && rm -rf "$plant"

export LIBSH_SHM=/selvo_bridge_demo
# The demo plant is the installation: the log and everything else the service would look for
# under /kyrsys lie in the demo folder, so the demo needs no rights beyond it.
export KYRSYS_ROOT="$plant"
files="$here/files"
if [ ! -d "$plant" ]; then
    echo "creating the demo plant in $plant"
    mkdir -p "$plant"/{work,set,tarnel,comm/selvo_export,comm/selvo_import,comm/dis_man,comm/man_dis}
    cp "$files/settings.ini" "$plant/set/settings.ini"
    cp "$files/material_list.ini" "$files/recipe_list.ini" "$plant/tarnel/"
    sed "s|@PLANT@|$plant|g" "$files/selvo_bridge.hjson.in" > "$plant/work/selvo_bridge.hjson"
    # The dispatch system's files: written under a temporary name, then renamed, as it does.
    for f in P1RECB2001.xml P1ZAKB1001.xml P1ZAKB1003.xml; do
        cp "$files/$f" "$plant/comm/selvo_export/${f}_"
        mv "$plant/comm/selvo_export/${f}_" "$plant/comm/selvo_export/$f"
    done
    # One order in Windows-1250, with Slovak letters in the customer's and the driver's names.
    iconv -f UTF-8 -t WINDOWS-1250 "$files/P1ZAKB1002.xml.utf8" > "$plant/comm/selvo_export/P1ZAKB1002.xml_"
    mv "$plant/comm/selvo_export/P1ZAKB1002.xml_" "$plant/comm/selvo_export/P1ZAKB1002.xml"
fi

# The shared-memory table with the scale readings.
"$build/tools/libshctl" create "$files/table.txt"

"$build/tools/manager_sim" "$plant/comm/dis_man" "$plant/comm/man_dis" --interval 1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT

cat <<MSG
demo plant:          $plant
dispatch exports:    $plant/comm/selvo_export   (drop more orders here)
order files:         $plant/comm/dis_man        (answered by the simulated order manager)
batch evidence:      $plant/comm/man_dis
batch reports:       $plant/comm/selvo_import
log:                 this console and $plant/log/selvo_bridge.log
stop:                Ctrl+C, or: touch $plant/work/quit
MSG
cd "$plant/work"
"$build/selvo_bridge/selvo_bridge" -c "$plant/work/selvo_bridge.hjson"
