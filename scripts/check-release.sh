#!/usr/bin/env bash
# Runs scripts/release.sh twice, from two copies of the source at different
# paths, and checks that the two dist/ folders are byte-identical; then checks
# what one of them holds: the zip's entries in order, each program being the
# architecture its folder names, the text files with CRLF line ends, and the
# checksums.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/relauncher-release-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-release: $*" >&2; exit 1; }

# The copies have no git history: both carry the same time.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1767225600)}

release() {   # release SOURCE_COPY
    mkdir -p "$1"
    (cd "$root" && tar -cf - --exclude=./build --exclude=./dist --exclude=./.git .) | tar -xf - -C "$1"
    "$1/scripts/release.sh" >/dev/null
}
first="$work/a"
second="$work/second-tree-at-a-longer-path"
release "$first"
release "$second"
diff -r "$first/dist" "$second/dist" >/dev/null || fail "the two releases differ: $(diff -rq "$first/dist" "$second/dist")"
echo "reproducible: the two releases are byte-identical"

dist="$first/dist"
version=$(cat "$first/build/windows/version.txt")
zip="Relauncher-$version-windows.zip"
[ -f "$dist/$zip" ] || fail "no $zip in dist/"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(wc -l < "$dist/SHA256SUMS")" -eq 3 ] || fail "SHA256SUMS should name the zip and both programs"

expected=$'x86/Relauncher.exe\nx64/Relauncher.exe\nrelauncher_start.h\nREADME.txt\nLICENSE.txt'
[ "$(unzip -Z1 "$dist/$zip")" = "$expected" ] || fail "the zip holds: $(unzip -Z1 "$dist/$zip" | tr '\n' ' ')"

# The PE header's machine field: 0x014c for x86, 0x8664 for x64.
machine() {   # machine FILE
    local pe
    pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' '
}
unpacked="$work/unpacked"
unzip -q "$dist/$zip" -d "$unpacked"
[ "$(machine "$unpacked/x86/Relauncher.exe")" = 014c ] || fail "x86/Relauncher.exe is not an x86 program"
[ "$(machine "$unpacked/x64/Relauncher.exe")" = 8664 ] || fail "x64/Relauncher.exe is not an x64 program"
cmp -s "$unpacked/x86/Relauncher.exe" "$dist/x86/Relauncher.exe" || fail "the zip's x86 program differs from dist/x86"
cmp -s "$unpacked/x64/Relauncher.exe" "$dist/x64/Relauncher.exe" || fail "the zip's x64 program differs from dist/x64"

for text in README.txt LICENSE.txt; do
    lines=$(wc -l < "$unpacked/$text")
    crlf=$(grep -c $'\r$' "$unpacked/$text" || true)
    [ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] || fail "$text: $crlf of $lines lines end in CRLF"
done
cmp -s <(tr -d '\r' < "$unpacked/README.txt") "$root/docs/guide.md" || fail "README.txt is not the guide"
cmp -s <(tr -d '\r' < "$unpacked/LICENSE.txt") "$root/LICENSE" || fail "LICENSE.txt is not the licence"
grep -q "The Relauncher authors" "$unpacked/LICENSE.txt" || fail "LICENSE.txt names no copyright holder"
cmp -s "$unpacked/relauncher_start.h" "$root/caller/relauncher_start.h" || fail "the zip's relauncher_start.h is not caller/relauncher_start.h"
"$root/caller/check-header.sh" "$unpacked/relauncher_start.h" >/dev/null || fail "the zip's relauncher_start.h does not compile cleanly"
echo "release checked: $zip ($(stat -c %s "$dist/$zip") bytes) holds ${expected//$'\n'/, }"
