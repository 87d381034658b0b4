#!/usr/bin/env bash
# Builds the libraries of the Windows build (64-bit, mingw-w64 with POSIX threads) as static
# archives from Debian's own sources, into a cache outside the checkout, and proves with a small
# program run under Wine that every one of them is found, links and works.
#
#   scripts/windows-deps.sh                 ensure the cache (build it when missing); the last line
#                                           on standard output is the prefix
#   scripts/windows-deps.sh --print-prefix  print the prefix of a complete cache, or fail
#   scripts/windows-deps.sh --check         ensure the cache, then run the smoke check again
#   scripts/windows-deps.sh --rebuild       throw the cache for the current versions away first
#   scripts/windows-deps.sh --start-wine    start Wine's server and background processes for the
#                                           next 15 minutes, before ctest runs a Windows build
#   scripts/windows-deps.sh --stop-wine     stop them, and whatever else runs in the prefix
#
# The cache lives in ${XDG_CACHE_HOME:-$HOME/.cache}/selvo_bridge/win64-deps/<key>, the key being a
# hash of the Debian source versions, the cross compiler's version and the build recipe: the
# cache is reused while they stay and rebuilt when one changes. A prefix is used only once its
# stamp file is there, and the stamp is written after the smoke check passed.
#
# Sources come from `apt-get source` (libxml2, xz-utils, fmtlib, spdlog, howardhinnant-date,
# rapidjson), from /usr/src/googletest (Debian's googletest), and for docopt.cpp and msgpack-cxx,
# whose source packages the archive does not serve here, from the complete sources their Debian
# -dev packages install (docopt.cpp ships docopt.cpp itself; msgpack-cxx is header-only).
#
# Environment: KYR_WIN_JOBS (parallel jobs, default 2), KYR_WIN_KEEP_WORK=1 (keep the unpacked
# sources and build trees), XDG_CACHE_HOME.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
triplet=x86_64-w64-mingw32
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/selvo_bridge"
jobs="${KYR_WIN_JOBS:-2}"
((jobs > 2)) && jobs=2

apt_sources=(libxml2 xz-utils fmtlib spdlog howardhinnant-date rapidjson)
dev_sources=(libdocopt-dev libmsgpack-cxx-dev googletest)
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          wine64 wine dpkg-dev xz-utils cmake make ninja-build nsis "${dev_sources[@]}")
# DLLs every Windows installation has; an executable that imports anything else would not start
# on a plant computer without files copied beside it.
system_dlls='^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|advapi32|ws2_32|user32|gdi32|shell32|ole32|oleaut32|bcrypt|ntdll|secur32|crypt32|shlwapi|userenv|iphlpapi|version|dbghelp)\.dll$'

say() { echo "windows-deps: $*" >&2; }
die() {
    say "error: $*"
    exit 1
}
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
elapsed() { echo "$((SECONDS - $1)) s"; }

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -n 's/^# \{0,1\}//p' >&2; }

mode=ensure
rebuild=0
for arg in "$@"; do
    case "$arg" in
        --print-prefix) mode=print ;;
        --check) mode=check ;;
        --start-wine) mode=wine ;;
        --stop-wine) mode=stop-wine ;;
        --rebuild) rebuild=1 ;;
        -h | --help)
            usage
            exit 0
            ;;
        *)
            usage
            die "unknown argument: $arg"
            ;;
    esac
done

# --- Debian packages and source lists ------------------------------------------------------------

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

deb_src_enabled() {
    grep -Eqs '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

# apt-get source needs the source indexes: add deb-src wherever the binary archives are listed.
enable_deb_src() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        grep -Eq '^Types:[[:space:]]*deb[[:space:]]*$' "$f" || continue
        say "adding deb-src to $f"
        as_root sed -i -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        grep -Eq '^[[:space:]]*deb[[:space:]]' "$f" || continue
        say "adding deb-src lines to $f"
        sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" | as_root tee -a "$f" >/dev/null
    done
    deb_src_enabled || die "no Debian archive found in the apt source lists to add deb-src to"
}

have_source_indexes() { compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; }

ensure_packages() {
    local p missing=() update=0
    for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
    if ! deb_src_enabled; then
        enable_deb_src
        update=1
    fi
    have_source_indexes || update=1
    ((${#missing[@]})) && update=1
    if ((update)); then
        say "apt-get update"
        as_root apt-get update -qq >&2
    fi
    if ((${#missing[@]})); then
        say "installing: ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >&2
    fi
}

# --- the cache key -------------------------------------------------------------------------------

# What `apt-get source` would fetch: one "package version sha256" line per source package, read
# from the .dsc entries of --print-uris (no download).
source_versions() {
    apt-get source --print-uris -qq "${apt_sources[@]}" 2>/dev/null |
        awk '$2 ~ /\.dsc$/ { n = $2; sub(/\.dsc$/, "", n); split(n, a, "_"); print a[1], a[2], $4 }' |
        sort
}

# Everything the cross-built libraries depend on. The recipe part hashes the build steps of this
# script and the CMake files they use (without comments), so a changed step rebuilds; the smoke
# check is not in it.
key_text() {
    local versions p
    versions="$(source_versions)"
    for p in "${apt_sources[@]}"; do
        grep -q "^$p " <<<"$versions" ||
            die "apt-get source cannot see '$p' (are the deb-src lists updated? run without --print-prefix)"
    done
    echo "$versions"
    for p in "${dev_sources[@]}" g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev; do
        echo "$p $(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || echo missing)"
    done
    echo "compiler $("$triplet-g++-posix" -dumpfullversion 2>/dev/null || echo missing)"
    echo "recipe $({
        declare -f build_all build_cmake static_by_default fetch_sources
        grep -hv '^[[:space:]]*#' "$toolchain" "$repo"/cmake/win_deps/*/CMakeLists.txt
    } | sha256sum | cut -c1-16)"
}

# --- building ------------------------------------------------------------------------------------

# Configures, builds and installs one CMake project with the cross toolchain. Output goes to a log
# of its own; on failure its end is shown.
build_cmake() {
    local name="$1" src="$2" target="$3" component="$4"
    shift 4
    local bld="$work/build-$name" log="$work/$name.log" start=$SECONDS
    say "building $name"
    if ! {
        cmake -S "$src" -B "$bld" -G "Unix Makefiles" --toolchain "$toolchain" \
            -DKYR_WIN_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_MESSAGE=NEVER "$@" &&
            nice -n 10 cmake --build "$bld" -j"$jobs" ${target:+--target "$target"} &&
            cmake --install "$bld" ${component:+--component "$component"}
    } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        die "building $name failed (log: $log)"
    fi
    say "built $name in $(elapsed "$start")"
}

# A prefix that holds only static archives says so in the library's own header, so every consumer
# compiles without dllimport, however it found the package (a find module adds no definitions).
static_by_default() {
    local header="$1" guard="$2" macro="$3"
    grep -q "^#define $guard\$" "$header" || die "no include guard $guard in $header"
    sed -i "/^#define $guard\$/a\\
/* Built as a static library only. */\\
#ifndef $macro\\
#define $macro\\
#endif" "$header"
}

fetch_sources() {
    local p v versions
    # Listed before the download: --print-uris leaves out files that are already there.
    versions="$(source_versions)"
    cd "$work/src"
    # The versions are those of the key: apt-get source takes the same candidate it printed.
    apt-get source --download-only -qq "${apt_sources[@]}" >"$work/fetch.log" 2>&1 ||
        die "apt-get source failed (log: $work/fetch.log)"
    while read -r p v _; do
        dpkg-source --no-check -x "${p}_$v.dsc" "$p" >>"$work/fetch.log" 2>&1 ||
            die "unpacking ${p}_$v.dsc failed (log: $work/fetch.log)"
    done <<<"$versions"
    # Files of the -dev packages, staged so that nothing else under /usr/include comes along.
    for p in libdocopt-dev libmsgpack-cxx-dev; do
        dpkg -L "$p" | grep '^/usr/include/' | while read -r f; do
            [ -f "$f" ] && cp --parents "$f" "$work/src/$p"
        done
    done
    cd - >/dev/null
}

build_all() {
    mkdir -p "$work/src/libdocopt-dev" "$work/src/libmsgpack-cxx-dev"
    fetch_sources

    build_cmake xz "$work/src/xz-utils" liblzma liblzma_Development -DBUILD_TESTING=OFF
    static_by_default "$prefix/include/lzma.h" LZMA_H LZMA_API_STATIC

    # No iconv (the project converts code pages itself), no ICU, compression or network access;
    # ISO-8859-2 to -16 stay built in.
    build_cmake libxml2 "$work/src/libxml2" "" "" \
        -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF \
        -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_HTTP=OFF \
        -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_ISO8859X=ON \
        -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_PROGRAMS=OFF
    static_by_default "$prefix/include/libxml2/libxml/xmlexports.h" __XML_EXPORTS_H__ LIBXML_STATIC

    build_cmake fmt "$work/src/fmtlib" "" "" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
    # Debian's spdlog source carries no bundled fmt: it is built against the fmt above, so
    # find_package(spdlog) and find_package(fmt) give one and the same fmt.
    build_cmake spdlog "$work/src/spdlog" "" "" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF \
        -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
    # The tz part never downloads and never looks for a system database; the C locale only, as
    # Debian builds it for Linux, so parsing behaves the same on both.
    build_cmake date "$work/src/howardhinnant-date" "" "" -DBUILD_TZ_LIB=ON -DUSE_SYSTEM_TZ_DB=OFF \
        -DMANUAL_TZ_DB=ON -DCOMPILE_WITH_C_LOCALE=ON -DENABLE_DATE_TESTING=OFF
    build_cmake rapidjson "$work/src/rapidjson" "" "" -DRAPIDJSON_BUILD_DOC=OFF \
        -DRAPIDJSON_BUILD_EXAMPLES=OFF -DRAPIDJSON_BUILD_TESTS=OFF \
        -DCMAKE_INSTALL_DIR="$prefix/lib/cmake/RapidJSON"
    build_cmake msgpack "$repo/cmake/win_deps/msgpack" "" "" \
        -DMSGPACK_INCLUDE_ROOT="$work/src/libmsgpack-cxx-dev/usr/include" \
        -DMSGPACK_VERSION="$(dpkg-query -W -f='${Version}' libmsgpack-cxx-dev | sed 's/-[^-]*$//')"
    build_cmake docopt "$repo/cmake/win_deps/docopt" "" "" \
        -DDOCOPT_SOURCE_DIR="$work/src/libdocopt-dev/usr/include/docopt"
    build_cmake googletest /usr/src/googletest "" "" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# --- Wine and the smoke check --------------------------------------------------------------------

find_wine64() {
    local c
    for c in "$(command -v wine64 || true)" /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 \
        /usr/lib64/wine/wine64 /opt/wine-stable/bin/wine64; do
        [ -n "$c" ] && [ -x "$c" ] && {
            echo "$c"
            return
        }
    done
    die "wine64 not found (Debian's wine64 package puts it in /usr/lib/wine)"
}

# Wine's server, beside the loader or on the command path.
find_wineserver() {
    local s
    s="$(dirname "$(find_wine64)")/wineserver"
    [ -x "$s" ] || s="$(command -v wineserver)" || die "wineserver not found"
    echo "$s"
}

# The project's own Wine prefix, made once (without the Mono and Gecko installers), and a
# wineserver that stays for a while so that every later start (each test under ctest) is quick.
# Wine's own background processes (services, devices, desktop) are started here, with no pipe as
# their output: started by the first test instead, they would inherit the pipe ctest or test
# discovery reads and keep it open for as long as the server stays, and the test would time out.
# Sets wine64 and exports Wine's settings for the rest of the script.
# The Windows tests run under LC_ALL=cs_CZ.UTF-8: Wine takes the Czech ANSI code page (1250) from
# the locale's name, and the names of files from the locale's UTF-8. Without the locale on the
# build machine Wine falls back to ASCII file names, and any name with a letter such as "š"
# cannot be created. Debian's locales package makes it.
ensure_test_locale() {
    if locale -a 2>/dev/null | grep -qix 'cs_CZ.utf8'; then return 0; fi
    say "generating the locale cs_CZ.UTF-8 for the Windows tests"
    installed locales || as_root apt-get install -y locales >&2
    as_root localedef -i cs_CZ -f UTF-8 cs_CZ.UTF-8 >&2 || die "cannot generate the locale cs_CZ.UTF-8"
}

start_wine() {
    local wineserver start=$SECONDS
    ensure_test_locale
    wine64="$(find_wine64)"
    wineserver="$(find_wineserver)"
    export WINEPREFIX="$cache_root/wine64" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    # Fails when the server of this prefix already runs: that one serves as well.
    "$wineserver" -p900 </dev/null >/dev/null 2>&1 || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        say "creating the Wine prefix $WINEPREFIX"
        "$wine64" wineboot --init </dev/null >/dev/null 2>&1 || die "wineboot failed for $WINEPREFIX"
        say "Wine prefix ready in $(elapsed "$start")"
    else
        "$wine64" wineboot </dev/null >/dev/null 2>&1 || die "wineboot failed for $WINEPREFIX"
    fi
}

smoke_check() {
    local dir log start=$SECONDS exe dlls bad actual
    start_wine
    dir="$(mktemp -d "$cache_root/smoke.XXXXXX")"
    log="$dir/smoke.log"
    say "smoke check in $dir"
    if ! {
        cmake -S "$repo/cmake/win_smoke" -B "$dir" -G "Unix Makefiles" --toolchain "$toolchain" \
            -DKYR_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release &&
            nice -n 10 cmake --build "$dir" -j"$jobs"
    } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        die "smoke check: build failed (log: $log)"
    fi
    for exe in "$dir/win_smoke.exe" "$dir/win_smoke_gtest.exe"; do
        dlls="$("$triplet-objdump" -p "$exe" | awk '/DLL Name:/ { print tolower($3) }' | sort -u)"
        bad="$(grep -Ev "$system_dlls" <<<"$dlls" || true)"
        [ -z "$bad" ] || die "smoke check: $(basename "$exe") imports DLLs Windows does not ship: $bad"
        say "$(basename "$exe") imports only $(echo $dlls)"
    done
    actual="$(cd "$dir" && "$wine64" win_smoke.exe 2>>"$log" | tr -d '\r')" ||
        die "smoke check: win_smoke.exe failed under Wine (log: $log)"
    if ! diff <(echo "$actual") "$repo/cmake/win_smoke/expected.txt" >&2; then
        die "smoke check: win_smoke.exe printed something else than cmake/win_smoke/expected.txt"
    fi
    ctest --test-dir "$dir" --output-on-failure >>"$log" 2>&1 ||
        die "smoke check: ctest under Wine failed (log: $log)"
    say "smoke check passed in $(elapsed "$start")"
    rm -rf "$dir"
}

# --- main ----------------------------------------------------------------------------------------

if [ "$mode" = wine ]; then
    start_wine
    exit 0
fi
if [ "$mode" = stop-wine ]; then
    WINEPREFIX="$cache_root/wine64" "$(find_wineserver)" -k </dev/null >/dev/null 2>&1 || true
    exit 0
fi
if [ "$mode" = print ]; then
    key="$(key_text | sha256sum | cut -c1-16)"
    prefix="$cache_root/win64-deps/$key"
    [ -f "$prefix/.complete" ] || die "no complete cache at $prefix: run scripts/windows-deps.sh"
    echo "$prefix"
    exit 0
fi

total_start=$SECONDS
ensure_packages
mkdir -p "$cache_root/win64-deps"
exec 9>"$cache_root/win64-deps/.lock"
# One build of the cache at a time; a second run waits and then finds it complete. The smoke
# check runs without the descriptor: Wine's server and background processes outlive this script
# and would hold the lock with it.
flock 9

key_text="$(key_text)"
key="$(sha256sum <<<"$key_text" | cut -c1-16)"
prefix="$cache_root/win64-deps/$key"
# Left-overs of runs that stopped half-way (a prefix without its stamp, sources, smoke builds)
# are never used again; complete prefixes of other versions stay for checkouts that still use them.
for d in "$cache_root"/win64-deps/*/ "$cache_root"/work-*/ "$cache_root"/smoke.*/; do
    [ -d "$d" ] && [ ! -f "$d/.complete" ] && [ "${d%/}" != "$prefix" ] && rm -rf "$d"
done
if ((rebuild)) || [ ! -f "$prefix/.complete" ]; then
    rm -rf "$prefix"
    work="$cache_root/work-$key"
    rm -rf "$work"
    mkdir -p "$prefix" "$work/src"
    say "building the cache $prefix (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    build_all
    echo "$key_text" >"$prefix/versions.txt"
    smoke_check 9>&-
    [ "${KYR_WIN_KEEP_WORK:-0}" = 1 ] || rm -rf "$work"
    cp "$prefix/versions.txt" "$prefix/.complete"
    say "cache complete in $(elapsed "$total_start") (load: $(cut -d' ' -f1-3 /proc/loadavg))"
elif [ "$mode" = check ]; then
    smoke_check 9>&-
fi
echo "$prefix"
