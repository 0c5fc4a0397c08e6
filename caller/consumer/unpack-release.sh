#!/usr/bin/env bash
# unpack-release.sh OUT [DIST]: makes the release (scripts/release.sh
# OUT/dist), or takes the one in DIST, made by release.sh; unpacks its zip
# into OUT/release, and writes the guide's CMake lines, as the zip's
# README.txt prints them, to OUT/example.cmake: what an application's build
# starts from. For check-consumer.sh and check-package-errors.sh.
set -euo pipefail
out=$1 dist=${2:-}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "unpack-release: $*" >&2; exit 1; }
# The fence of a Markdown code block.
fence='```'

rm -rf "$out"
mkdir -p "$out"
if [ -z "$dist" ]; then
    dist=$out/dist
    "$root/scripts/release.sh" "$dist" >"$out/release.log" 2>&1 ||
        { last=$(tail -1 "$out/release.log") || true; fail "the release failed: $last"; }
fi
zips=("$dist"/Relauncher-*-windows.zip)
[ -f "${zips[0]}" ] || fail "no release zip in $dist"
unzip -q "${zips[0]}" -d "$out/release"
tr -d '\r' <"$out/release/README.txt" | sed -n "/^${fence}cmake\$/,/^${fence}\$/{/^${fence}/d;p}" >"$out/example.cmake"
[ -s "$out/example.cmake" ] || fail "the release's README.txt has no CMake example"
