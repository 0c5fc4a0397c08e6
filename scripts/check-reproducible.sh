#!/usr/bin/env bash
# Builds Relauncher.exe twice, from two copies of the source at different
# paths into fresh build trees, and checks that the two files are identical:
# no link timestamp, no build path, nothing of the machine in the binary.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/relauncher-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT

build() {   # build SOURCE_COPY
    mkdir -p "$1"
    (cd "$root" && tar -cf - --exclude=./build --exclude=./.git .) | tar -xf - -C "$1"
    cmake -S "$1" -B "$1/out" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_TOOLCHAIN_FILE="$1/cmake/i686-w64-mingw32.cmake" >/dev/null
    cmake --build "$1/out" --target Relauncher >/dev/null
}

build "$work/a"
build "$work/second-tree-at-a-longer-path"
first="$work/a/out/bin/Relauncher.exe"
second="$work/second-tree-at-a-longer-path/out/bin/Relauncher.exe"
sha256sum "$first" "$second" | sed "s|$work/||"
cmp "$first" "$second"
echo "reproducible: the two builds are byte-identical"
