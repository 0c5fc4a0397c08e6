#!/usr/bin/env bash
# check-consumer.sh TOOLCHAIN_FILE PROCESSOR OUT FROM: builds the consumer project
# (this folder) as an application's build would, against the release FROM holds
# (a release folder or an installation) and with the guide's CMake lines
# (unpack-release.sh OUT FROM): configures it with
# the toolchain and the release on CMAKE_PREFIX_PATH, builds it into OUT/build
# and installs it into OUT/installed. Checks that the package took the programs of PROCESSOR (x86
# or x64) and that relauncher_add_programs placed them where the tool expects,
# in the build and in the installation. The stand-in application is then in
# OUT/build/package/App, ready for consumer_package_wine_test.
set -euo pipefail
toolchain=$1 processor=$2 out=$3 from=$4
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "check-consumer: $*" >&2; exit 1; }
# fail_showing WHAT COMMAND...: fails with WHAT and what COMMAND shows of a log.
fail_showing() {
    local what=$1 shown
    shift
    shown=$("$@") || true
    fail "$what: $shown"
}

"$root/caller/consumer/unpack-release.sh" "$out" "$from"
cmake -S "$root/caller/consumer" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$out/release" -DEXAMPLE="$out/example.cmake" \
    >"$out/configure.log" 2>&1 ||
    fail_showing "configuring against the release failed" grep -m1 -A3 'CMake Error' "$out/configure.log"
grep -qx -- "-- Relauncher [0-9.]* for $processor: $out/release/$processor/Relauncher.exe" "$out/configure.log" ||
    fail_showing "the package did not take the $processor programs" grep -- '-- Relauncher' "$out/configure.log"
cmake --build "$out/build" >"$out/build.log" 2>&1 || fail_showing "the build failed" tail -3 "$out/build.log"
cmake --install "$out/build" --prefix "$out/installed" >"$out/install.log" 2>&1 ||
    fail_showing "the installation failed" tail -3 "$out/install.log"

for program in Relauncher.exe RelauncherCheck.exe; do
    for placed in "$out/build/package/App/tool/$program" "$out/installed/App/tool/$program"; do
        cmp -s "$placed" "$out/release/$processor/$program" || fail "$placed is not the release's $processor/$program"
    done
done
[ -f "$out/installed/App/TestApplication.exe" ] || fail "the application was not installed in App/"
echo "check-consumer: $processor: built against the release in $from; the tool and its companion placed in App/tool, built and installed"
