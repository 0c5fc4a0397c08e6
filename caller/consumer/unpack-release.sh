#!/usr/bin/env bash
# unpack-release.sh OUT FROM: the release that FROM holds, in OUT/release: its
# zip unpacked where FROM is a release folder (scripts/release.sh), else a
# copy of FROM, an installation of a build tree (cmake --install), which
# holds the same package; and the guide's CMake lines, as its README.txt
# prints them, in OUT/example.cmake: what an application's build starts from.
# For check-consumer.sh and check-package-errors.sh.
set -euo pipefail
out=$1 from=$2
fail() { echo "unpack-release: $*" >&2; exit 1; }
# The fence of a Markdown code block.
fence='```'

rm -rf "$out"
mkdir -p "$out"
zips=("$from"/Relauncher-*-windows.zip)
if [ -f "${zips[0]}" ]; then
    unzip -q "${zips[0]}" -d "$out/release"
elif [ -f "$from/README.txt" ]; then
    cp -R "$from" "$out/release"
else
    fail "no release zip and no installation in $from"
fi
tr -d '\r' <"$out/release/README.txt" | sed -n "/^${fence}cmake\$/,/^${fence}\$/{/^${fence}/d;p}" >"$out/example.cmake"
[ -s "$out/example.cmake" ] || fail "the release's README.txt has no CMake example"
