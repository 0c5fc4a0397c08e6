#!/usr/bin/env bash
# Sets up, builds every build and runs every test: the host build natively
# (sanitizers, fuzz targets), the Windows builds under Wine. Its arguments go
# to CTest (e.g. -R x64. or -L wine-x64).
#
# Where this host runs 32-bit programs, one CTest run over all trees, ending
# with one summary. Where its kernel refuses 32-bit code, CTest runs the host
# and 64-bit suites here, then the 32-bit suites (label wine-x86) run in an
# emulated 64-bit machine (scripts/x86-machine) with Wine's 32-bit loader, and
# the last lines sum up both. RELAUNCHER_SKIP_X86_EMULATION=1 leaves the
# machine out for a quick loop, and the summary says the 32-bit suites did not
# run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh
for preset in host windows windows64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done

source scripts/wine-env.sh
trap wine_stop EXIT
wine_start

# CTest walks all build trees from here.
printf 'subdirs("host" "windows" "windows64")\n' > build/CTestTestfile.cmake
run_ctest() { ctest --test-dir build --output-on-failure --parallel 2 "$@"; }

if wine_runs_32bit; then
    echo "test.sh: this host runs 32-bit and 64-bit Windows programs: running the host, 32-bit and 64-bit suites"
    run_ctest "$@"
    exit
fi

why=$(wine32_missing_reason)
if [ "${RELAUNCHER_SKIP_X86_EMULATION:-0}" != 0 ]; then
    echo "test.sh: 32-bit programs cannot run on this host ($why), and RELAUNCHER_SKIP_X86_EMULATION is set: running the host and 64-bit suites only"
else
    echo "test.sh: 32-bit programs cannot run on this host ($why): running the host and 64-bit suites here, then the 32-bit suites with Wine's 32-bit loader in an emulated 64-bit machine"
fi
here_status=0
run_ctest --label-exclude wine-x86 "$@" || here_status=$?
wine_stop

x86_status=0
# The 32-bit suites that CTest's arguments select; the machine is not started
# for none, but none without arguments is a fault, never a skip.
selected=$(ctest --test-dir build/windows -N --label-regex '^wine-x86$' "$@" | grep -c '^ *Test *#' || true)
if [ "${RELAUNCHER_SKIP_X86_EMULATION:-0}" != 0 ]; then
    x86_summary="did not run (RELAUNCHER_SKIP_X86_EMULATION is set)"
elif [ "$selected" -eq 0 ] && [ $# -gt 0 ]; then
    x86_summary="none selected by the arguments"
elif [ "$selected" -eq 0 ]; then
    x86_status=1
    x86_summary="FAILED: CTest lists no 32-bit suites in build/windows"
else
    echo
    echo "test.sh: the 32-bit suites, in the emulated machine:"
    scripts/setup.sh x86-machine
    scripts/x86-machine/run.sh scripts/run-x86-suites.sh "$@" || x86_status=$?
    case $x86_status in
        0) x86_summary="passed (Wine's 32-bit loader in the emulated machine)" ;;
        3) x86_summary="FAILED: Wine did not start in the emulated machine" ;;
        125) x86_summary="FAILED: the emulated machine failed (the line above says how)" ;;
        *) x86_summary="FAILED (Wine's 32-bit loader in the emulated machine; see above)" ;;
    esac
fi

echo
if [ "$here_status" -eq 0 ]; then
    echo "test.sh: host and 64-bit suites: passed (on this host)"
else
    echo "test.sh: host and 64-bit suites: FAILED (on this host; see above)"
fi
echo "test.sh: 32-bit suites: $x86_summary"
[ "$here_status" -eq 0 ] && [ "$x86_status" -eq 0 ]
