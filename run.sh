#!/usr/bin/env bash
# Builds the service and runs it in the foreground on a demo plant folder under build/demo,
# which is created when missing and serves as the installation root (KYRSYS_ROOT=build/demo): the
# log is build/demo/log/selvo_bridge.log and nothing is written to /kyrsys, so an ordinary user
# can run it (only the package installation asks for sudo). Stop it with Ctrl+C or by creating
# build/demo/work/quit.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target selvo_bridge libshctl sh manager_sim
exec demo/run_demo.sh "$PWD/build"
