#!/usr/bin/env bash
# Installs the Debian packages the project builds and runs with, skipping what is there.
# bubblewrap and systemd (systemd-analyze) serve the tests of the service's systemd unit.
set -euo pipefail
packages=(g++ cmake make pkg-config xz-utils tzdata
          libdocopt-dev libspdlog-dev libfmt-dev libxml2-dev libhowardhinnant-date-dev
          rapidjson-dev libmsgpack-cxx-dev liblzma-dev libgtest-dev libgmock-dev libbenchmark-dev
          ninja-build clang libclang-rt-14-dev dpkg-dev file strace bubblewrap systemd)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
