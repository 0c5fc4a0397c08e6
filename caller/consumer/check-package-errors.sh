#!/usr/bin/env bash
# check-package-errors.sh OUT DIST: what the release's CMake package answers to
# builds it cannot serve, or that choose: each at configure time, with its
# message. Configures the consumer project (this folder) against the unpacked
# release zip, with the guide's CMake lines (unpack-release.sh OUT DIST):
# - the lines asking for version 2.0: refused by find_package, with CMake's
#   message;
# - a build for ARM64: the x86 programs, placed by the build (Windows 10 and
#   11 on ARM run them); with RELAUNCHER_PROCESSOR=x64, the x64 ones;
# - a build for another processor (32-bit ARM): refused, naming it;
# - a build for Linux: refused, as not for Windows;
# - RELAUNCHER_PROCESSOR=x86 in a 64-bit build: the x86 programs;
#   RELAUNCHER_PROCESSOR=arm64: refused;
# - a toolchain that looks for packages only under its own root: found
#   through Relauncher_DIR.
set -euo pipefail
out=$1 dist=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "check-package-errors: $*" >&2; exit 1; }

"$root/caller/consumer/unpack-release.sh" "$out" "$dist"
release=$out/release
sed 's/find_package(Relauncher 1\.0 /find_package(Relauncher 2.0 /' "$out/example.cmake" >"$out/example-2.0.cmake"
cmp -s "$out/example.cmake" "$out/example-2.0.cmake" && fail "the guide's lines ask for no version 1.0"
x64_toolchain=$root/cmake/x86_64-w64-mingw32.cmake
# Debian has no compiler for Windows on ARM: these toolchains say the build
# is for another processor and compile with the x64 one, which is all the
# package reads (and all the build needs to place the programs).
for processor in ARM64 ARM; do
    cat >"$out/$processor.cmake" <<CMAKE
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
CMAKE
done
cat >"$out/root-only.cmake" <<CMAKE
include($x64_toolchain)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
CMAKE

# configure NAME ARGUMENT...: configures the consumer into OUT/NAME; its
# output, joined into one line, in $said; its exit status in $status.
configure() {
    local name=$1
    shift
    status=0
    cmake -S "$root/caller/consumer" -B "$out/$name" -G Ninja -DEXAMPLE="$out/example.cmake" "$@" \
        >"$out/$name.log" 2>&1 || status=$?
    said=$(tr -s ' \n' ' ' <"$out/$name.log")
}
refused() {   # refused WHAT TEXT
    [ "$status" -ne 0 ] || fail "$1: configured"
    grep -qF -- "$2" <<<"$said" || fail "$1: no \"$2\" in: $said"
    echo "check-package-errors: $1: refused: $2"
}

configure version -DCMAKE_TOOLCHAIN_FILE="$x64_toolchain" -DCMAKE_PREFIX_PATH="$release" -DEXAMPLE="$out/example-2.0.cmake"
refused "version 2.0" 'Could not find a configuration file for package "Relauncher" that is compatible with requested version "2.0"'

# took WHAT PROCESSOR: the last configuration succeeded and took the
# programs of PROCESSOR.
took() {
    [ "$status" -eq 0 ] || fail "$1: $said"
    grep -qF -- "-- Relauncher 1.1.0 for $2: $release/$2/Relauncher.exe" <<<"$said" || fail "$1: $said"
}
# takes NAME PROCESSOR: the configuration NAME took the programs of
# PROCESSOR, and its build placed them where the tool expects.
takes() {
    local last program
    took "$1" "$2"
    if ! cmake --build "$out/$1" >"$out/$1.build.log" 2>&1; then
        last=$(tail -3 "$out/$1.build.log") || true
        fail "$1: the build failed: $last"
    fi
    for program in Relauncher.exe RelauncherCheck.exe; do
        cmp -s "$out/$1/package/App/tool/$program" "$release/$2/$program" || fail "$1: the build did not place the $2 $program"
    done
}
configure arm64 -DCMAKE_TOOLCHAIN_FILE="$out/ARM64.cmake" -DCMAKE_PREFIX_PATH="$release"
takes arm64 x86
echo "check-package-errors: a build for ARM64: the x86 programs, placed"
configure arm64-x64 -DCMAKE_TOOLCHAIN_FILE="$out/ARM64.cmake" -DCMAKE_PREFIX_PATH="$release" -DRELAUNCHER_PROCESSOR=x64
takes arm64-x64 x64
echo "check-package-errors: a build for ARM64 with RELAUNCHER_PROCESSOR=x64: the x64 programs, placed"

configure arm -DCMAKE_TOOLCHAIN_FILE="$out/ARM.cmake" -DCMAKE_PREFIX_PATH="$release"
refused "a build for 32-bit ARM" 'this build is for the processor "ARM", and the release has programs for x86 and x64 only'

configure linux -DCMAKE_PREFIX_PATH="$release"
refused "a build for Linux" 'Relauncher is a Windows program, and this build is for Linux'

configure bad-choice -DCMAKE_TOOLCHAIN_FILE="$x64_toolchain" -DCMAKE_PREFIX_PATH="$release" -DRELAUNCHER_PROCESSOR=arm64
refused "RELAUNCHER_PROCESSOR=arm64" 'RELAUNCHER_PROCESSOR is "arm64": the release has programs for x86 and x64'

configure x86-in-x64 -DCMAKE_TOOLCHAIN_FILE="$x64_toolchain" -DCMAKE_PREFIX_PATH="$release" -DRELAUNCHER_PROCESSOR=x86
took "RELAUNCHER_PROCESSOR=x86 in a 64-bit build" x86
echo "check-package-errors: RELAUNCHER_PROCESSOR=x86 in a 64-bit build: the x86 programs"

configure root-only -DCMAKE_TOOLCHAIN_FILE="$out/root-only.cmake" -DRelauncher_DIR="$release/lib/cmake/Relauncher"
took "Relauncher_DIR with a toolchain that looks under its root only" x64
echo "check-package-errors: Relauncher_DIR with a toolchain that looks under its own root only: found"
