#!/usr/bin/env bash
# check-package-errors.sh OUT: what the release's CMake package answers to
# builds it cannot serve, or that choose: each at configure time, with its
# message. Configures the consumer project (this folder) against the unpacked
# release zip, with the guide's CMake lines (unpack-release.sh OUT):
# - the lines asking for version 2.0: refused by find_package, with CMake's
#   message;
# - a build for ARM64: refused, naming the processor;
# - a build for Linux: refused, as not for Windows;
# - RELAUNCHER_PROCESSOR=x86 in a 64-bit build: the x86 programs;
#   RELAUNCHER_PROCESSOR=arm64: refused;
# - a toolchain that looks for packages only under its own root: found
#   through Relauncher_DIR.
set -euo pipefail
out=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "check-package-errors: $*" >&2; exit 1; }

"$root/caller/consumer/unpack-release.sh" "$out"
release=$out/release
sed 's/find_package(Relauncher 1\.0 /find_package(Relauncher 2.0 /' "$out/example.cmake" >"$out/example-2.0.cmake"
cmp -s "$out/example.cmake" "$out/example-2.0.cmake" && fail "the guide's lines ask for no version 1.0"
x64_toolchain=$root/cmake/x86_64-w64-mingw32.cmake
cat >"$out/arm64.cmake" <<CMAKE
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
CMAKE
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

configure arm64 -DCMAKE_TOOLCHAIN_FILE="$out/arm64.cmake" -DCMAKE_PREFIX_PATH="$release"
refused "a build for ARM64" 'this build is for the processor "ARM64", and the release has programs for x86 and x64 only'

configure linux -DCMAKE_PREFIX_PATH="$release"
refused "a build for Linux" 'Relauncher is a Windows program, and this build is for Linux'

configure bad-choice -DCMAKE_TOOLCHAIN_FILE="$x64_toolchain" -DCMAKE_PREFIX_PATH="$release" -DRELAUNCHER_PROCESSOR=arm64
refused "RELAUNCHER_PROCESSOR=arm64" 'RELAUNCHER_PROCESSOR is "arm64": the release has programs for x86 and x64'

configure x86-in-x64 -DCMAKE_TOOLCHAIN_FILE="$x64_toolchain" -DCMAKE_PREFIX_PATH="$release" -DRELAUNCHER_PROCESSOR=x86
[ "$status" -eq 0 ] && grep -qF -- "-- Relauncher 1.0.0 for x86: $release/x86/Relauncher.exe" <<<"$said" ||
    fail "RELAUNCHER_PROCESSOR=x86 in a 64-bit build: $said"
echo "check-package-errors: RELAUNCHER_PROCESSOR=x86 in a 64-bit build: the x86 programs"

configure root-only -DCMAKE_TOOLCHAIN_FILE="$out/root-only.cmake" -DRelauncher_DIR="$release/lib/cmake/Relauncher"
[ "$status" -eq 0 ] && grep -qF -- "-- Relauncher 1.0.0 for x64: $release/x64/Relauncher.exe" <<<"$said" ||
    fail "Relauncher_DIR with a toolchain that looks under its root only: $said"
echo "check-package-errors: Relauncher_DIR with a toolchain that looks under its own root only: found"
