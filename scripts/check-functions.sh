#!/usr/bin/env bash
# Fails when a function of the product (kyrlib, libsh, selvo_bridge, tools; their headers too, not
# the tests, benchmarks or fuzz harnesses) is longer than 80 lines from its first line to its last
# or has a cognitive complexity above 25, as Debian's clang-tidy measures them
# (readability-function-size, readability-function-cognitive-complexity), and lists every such
# function. Functions named in scripts/check-functions.allow may stay above.
#
# Each source is read as its build compiles it, from the build's compile_commands.json: the Linux
# build for the sources of both platforms and the POSIX ones, the Windows build for the Windows
# ones, which clang-tidy reads as the mingw-w64 target with the cross compiler's C++ headers.
#
#   scripts/check-functions.sh [--linux | --windows]   both parts by default
#   KYR_BUILD       the Linux build (default build)
#   KYR_WIN_BUILD   the Windows build (default build/windows; scripts/windows.sh --build makes it)
#   CHECK_JOBS      clang-tidy processes side by side (default 2)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

linux_build="${KYR_BUILD:-$repo/build}"
windows_build="${KYR_WIN_BUILD:-$repo/build/windows}"
jobs="${CHECK_JOBS:-2}"
parts=(linux windows)
case "${1:-}" in
    "") ;;
    --linux) parts=(linux) ;;
    --windows) parts=(windows) ;;
    *)
        echo "check-functions.sh: unknown argument: $1" >&2
        exit 2
        ;;
esac

say() { echo "check-functions: $*" >&2; }
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
[ -n "$tidy" ] || {
    say "clang-tidy is not installed (Debian package clang-tidy)"
    exit 1
}

# The product's sources in a compile database, one line each.
product_sources() {
    python3 - "$1" "$repo" <<'EOF'
import json, os, sys
db, repo = sys.argv[1], sys.argv[2]
dirs = tuple(os.path.join(repo, d) + "/" for d in ("kyrlib", "libsh", "selvo_bridge", "tools"))
files = {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(db))}
print("\n".join(sorted(f for f in files if f.startswith(dirs))))
EOF
}

need_db() {
    [ -f "$1/compile_commands.json" ] && return 0
    say "no compile database in $1 ($2)"
    exit 1
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: 80},
                        {key: readability-function-cognitive-complexity.Threshold, value: 25}]}"
tidy_args=(--quiet "--checks=-*,readability-function-size,readability-function-cognitive-complexity"
           "--config=$config" "--header-filter=^$repo/(kyrlib|libsh|selvo_bridge|tools)/")

# Runs clang-tidy over the files listed in $out/<part>.files with the database of <part>.
run_part() {
    local part="$1" db="$2"
    shift 2
    local t0=$SECONDS n
    n=$(wc -l <"$out/$part.files")
    # One output file per source, so that parallel runs do not interleave their lines.
    xargs -a "$out/$part.files" -P "$jobs" -I{} sh -c \
        'f="$1"; shift; "$@" "$f" >"$0/$(echo "$f" | tr / _).out" 2>&1 || true' \
        "$out/$part" {} nice "$tidy" -p "$db" "${tidy_args[@]}" "$@"
    say "$part: $n sources in $((SECONDS - t0)) s"
}

for part in "${parts[@]}"; do
    mkdir -p "$out/$part"
    if [ "$part" = linux ]; then
        need_db "$linux_build" "configure the Linux build first"
        product_sources "$linux_build/compile_commands.json" >"$out/linux.files"
        run_part linux "$linux_build"
    else
        need_db "$windows_build" "scripts/windows.sh --build makes it"
        need_db "$linux_build" "configure the Linux build first"
        # Only the sources that the Linux build does not compile: the others were read there.
        comm -23 <(product_sources "$windows_build/compile_commands.json") \
            <(product_sources "$linux_build/compile_commands.json") >"$out/windows.files"
        # clang takes the target from the option, not from the cross compiler's name, and does
        # not find that compiler's C++ headers by itself.
        cxx=$(python3 -c 'import json, shlex, sys
e = json.load(open(sys.argv[1]))[0]
print(e["arguments"][0] if "arguments" in e else shlex.split(e["command"])[0])' \
            "$windows_build/compile_commands.json")
        win_args=(--extra-arg-before=--target=x86_64-w64-mingw32)
        while read -r dir; do
            win_args+=("--extra-arg=-isystem$dir")
        done < <(echo | "$cxx" -xc++ -E -v - 2>&1 |
            sed -n '/^#include <...> search starts here/,/^End of search/p' | grep '/c++' |
            sed 's/^ *//')
        run_part windows "$windows_build" "${win_args[@]}"
    fi
done

# A source that clang-tidy cannot read is a failure: its functions were not measured.
status=0
error_line='^[^ ]+:[0-9]+:[0-9]+: error: '
if grep -Eq "$error_line" "$out"/*/*.out; then
    say "clang-tidy could not read:"
    grep -Eh "$error_line" "$out"/*/*.out | sort -u | head -20 >&2
    status=1
fi

# "file:line: function 'name'" of every function over, with what it is over by.
allow="$repo/scripts/check-functions.allow"
over=$(cat "$out"/*/*.out | python3 -c '
import re, sys
size = re.compile(r"^(\S+?):(\d+):\d+: warning: function .(\S+). exceeds recommended size")
cog = re.compile(r"^(\S+?):(\d+):\d+: warning: function .(\S+). has cognitive complexity of (\d+)")
lines = re.compile(r"note: (\d+) lines including whitespace")
found, last = {}, None
for l in sys.stdin:
    m = size.match(l)
    if m:
        last = found.setdefault(m.group(1, 2, 3), {})
        continue
    m = cog.match(l)
    if m:
        found.setdefault(m.group(1, 2, 3), {})["cognitive complexity"] = m.group(4)
        last = None
        continue
    m = lines.search(l)
    if m and last is not None:
        last["lines"] = m.group(1)
for (f, n, name), what in sorted(found.items()):
    print(f"{f}:{n}: {name}: " + ", ".join(f"{k} {v}" for k, v in sorted(what.items())))
' | sed "s|^$repo/||")

# The allowlist names "path function" a line; '#' begins a comment (the reason).
allowed() {
    [ -f "$allow" ] || return 1
    local file="$1" name="$2"
    sed 's/#.*//' "$allow" | awk -v f="$file" -v n="$name" '$1 == f && $2 == n { found = 1 }
                                                            END { exit !found }'
}
count=0
while IFS= read -r line; do
    [ -n "$line" ] || continue
    file=${line%%:*}
    name=$(echo "$line" | cut -d: -f3 | sed 's/^ //')
    if allowed "$file" "$name"; then continue; fi
    ((count == 0)) && echo "check-functions: over 80 lines or a cognitive complexity of 25:"
    echo "  $line"
    count=$((count + 1))
done <<<"$over"
((count == 0)) || status=1
((status == 0)) && say "every function within the limits"
exit $status
