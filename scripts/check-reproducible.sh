#!/usr/bin/env bash
# Builds Relauncher.exe and RelauncherCheck.exe twice, from two copies of the
# source at different paths into fresh build trees, and checks that each pair
# of files is identical:
# no link timestamp, no build path, nothing of the machine in the binary.
#   scripts/check-reproducible.sh [x86|x64]     (default: x86)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${1:-x86}
case "$arch" in
    x86) toolchain=cmake/i686-w64-mingw32.cmake ;;
    x64) toolchain=cmake/x86_64-w64-mingw32.cmake ;;
    *) echo "usage: $0 [x86|x64]" >&2; exit 2 ;;
esac
work=$(mktemp -d /tmp/relauncher-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT

build() {   # build SOURCE_COPY
    mkdir -p "$1"
    (cd "$root" && tar -cf - --exclude=./build --exclude=./dist --exclude=./.git .) | tar -xf - -C "$1"
    cmake -S "$1" -B "$1/out" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_TOOLCHAIN_FILE="$1/$toolchain" >/dev/null
    cmake --build "$1/out" --target Relauncher RelauncherCheck >/dev/null
}

build "$work/a"
build "$work/second-tree-at-a-longer-path"
for program in Relauncher RelauncherCheck; do
    first="$work/a/out/bin/$program.exe"
    second="$work/second-tree-at-a-longer-path/out/bin/$program.exe"
    sha256sum "$first" "$second" | sed "s|$work/||"
    cmp "$first" "$second"
done
echo "reproducible: the two $arch builds of Relauncher.exe and RelauncherCheck.exe are byte-identical"
