#!/usr/bin/env bash
# Sets up, builds every build and runs every test: the host build natively
# (sanitizers, fuzz targets), the Windows builds under Wine. Its arguments go
# to CTest (e.g. -R x64. or -L wine-x64).
#
# Where this host runs 32-bit programs, one CTest run over all trees, ending
# with one summary. Where its kernel refuses 32-bit code, the host first
# builds, signs and packs what the 32-bit suites use, and builds the other
# trees; then the 32-bit suites (label wine-x86) run in an emulated 64-bit
# machine (scripts/x86-machine) with Wine's 32-bit loader while CTest runs
# the host and 64-bit suites here, and the last lines sum up both.
# RELAUNCHER_SKIP_X86_EMULATION=1 leaves the machine out for a quick loop,
# and the summary says the 32-bit suites did not run.
#
# It ends with the time of each phase.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

phases=()
phase_started=$SECONDS
# phase NAME: the time since the last phase ended goes to NAME.
phase() {
    phases+=("$1 $((SECONDS - phase_started)) s")
    phase_started=$SECONDS
}
print_phases() {
    local joined
    joined=$(printf '%s, ' "${phases[@]}")
    echo "test.sh: time by phase: ${joined%, }; total $SECONDS s"
}

scripts/setup.sh
phase "set-up"
# The trees built here compile through ccache (its own settings: CCACHE_DIR,
# else ~/.cache/ccache), so that a run after a small change compiles only
# what changed; RELAUNCHER_CCACHE=0 compiles everything. The release
# check's second tree, configured by release.sh, never reads it: the two
# releases it compares are then one of these trees and a fresh compile.
launcher=()
if [ "${RELAUNCHER_CCACHE:-1}" != 0 ]; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi
build() {   # build PRESET...
    local preset
    for preset in "$@"; do
        cmake --preset "$preset" "${launcher[@]}" >/dev/null
        cmake --build --preset "$preset"
    done
}

source scripts/wine-env.sh
machine_pid=""
# The machine, if it still runs, is stopped with everything else.
host_busy=""
trap 'wine_stop; rm -f $host_busy; [ -z "$machine_pid" ] || kill "$machine_pid" 2>/dev/null || true' EXIT

# CTest walks the trees named here.
trees() { printf 'subdirs(%s)\n' "$*" > build/CTestTestfile.cmake; }
run_ctest() { ctest --test-dir build --output-on-failure --parallel 2 "$@"; }

if wine_runs_32bit; then
    build host windows windows64
    phase "builds"
    wine_start
    phase "Wine prefixes"
    echo "test.sh: this host runs 32-bit and 64-bit Windows programs: running the host, 32-bit and 64-bit suites"
    trees '"host" "windows" "windows64"'
    status=0
    run_ctest "$@" || status=$?
    phase "suites"
    print_phases
    exit "$status"
fi

why=$(wine32_missing_reason)
skip_x86=false
[ "${RELAUNCHER_SKIP_X86_EMULATION:-0}" != 0 ] && skip_x86=true
x86_status=0
# The 32-bit suites that CTest's arguments select; the machine is not started
# for none, but none without arguments is a fault, never a skip.
build windows
phase "32-bit build"
selected=$(scripts/run-x86-suites.sh --count "$@")
if $skip_x86; then
    echo "test.sh: 32-bit programs cannot run on this host ($why), and RELAUNCHER_SKIP_X86_EMULATION is set: running the host and 64-bit suites only"
    x86_summary="did not run (RELAUNCHER_SKIP_X86_EMULATION is set)"
elif [ "$selected" -eq 0 ] && [ $# -gt 0 ]; then
    x86_summary="none selected by the arguments"
    skip_x86=true
elif [ "$selected" -eq 0 ]; then
    x86_status=1
    x86_summary="FAILED: CTest lists no 32-bit suites in build/windows"
    skip_x86=true
else
    echo "test.sh: 32-bit programs cannot run on this host ($why): the host builds and packs for the 32-bit suites, which then run with Wine's 32-bit loader in an emulated 64-bit machine while the host and 64-bit suites run here"
fi

# What the 32-bit suites use that needs no 32-bit process: the consumer's
# build against the release, the signed program. Here, at full speed.
here_status=0
if ! $skip_x86; then
    trees '"windows"'
    run_ctest --label-exclude '^wine-x86$' "$@" || here_status=$?
    phase "32-bit builds for the machine"
fi

# The other trees before the machine starts. Emulated, it slows down many
# times over beside builds that take both processors: its Wine prefix took
# 38 s alone and 365 s beside them, and Wine's first boot there has failed
# for want of time. Lowering the builds' priority did not help.
build host windows64
phase "other builds"

machine_log=$(mktemp /tmp/relauncher-x86-machine-log.XXXXXX)
if ! $skip_x86; then
    scripts/setup.sh x86-machine
    # There while the host's suites run: the machine's second lane waits for
    # it to go (run-x86-suites.sh).
    host_busy=$(mktemp /tmp/relauncher-host-busy.XXXXXX)
    RELAUNCHER_X86_MACHINE_HOST_BUSY=$host_busy \
        scripts/x86-machine/run.sh scripts/run-x86-suites.sh "$@" >"$machine_log" 2>&1 &
    machine_pid=$!
fi

wine_start
phase "Wine prefixes"
trees '"host" "windows64"'
run_ctest "$@" || here_status=$?
wine_stop
rm -f ${host_busy:+"$host_busy"}
phase "host and 64-bit suites"

if [ -n "$machine_pid" ]; then
    wait "$machine_pid" || x86_status=$?
    machine_pid=""
    phase "the 32-bit suites' wait after the host's"
    echo
    echo "test.sh: the 32-bit suites, in the emulated machine:"
    cat "$machine_log"
    # The machine's count (CTest's, less the gate that holds its second
    # lane): every 32-bit suite selected here ran there.
    ran=$(grep -o 'run-x86-suites: suites run: [0-9]*' "$machine_log" | grep -o '[0-9]*$' | sed -n '$p' || true)
    [ "$x86_status" -ne 0 ] || [ "${ran:-0}" -eq "$selected" ] || x86_status=lost
    case $x86_status in
        0) x86_summary="passed: all $ran (Wine's 32-bit loader in the emulated machine)" ;;
        lost) x86_summary="FAILED: the emulated machine ran ${ran:-none} of the $selected 32-bit suites selected here"
              x86_status=1 ;;
        3) x86_summary="FAILED: Wine did not start in the emulated machine" ;;
        125) x86_summary="FAILED: the emulated machine failed (the line above says how)" ;;
        *) x86_summary="FAILED (Wine's 32-bit loader in the emulated machine; see above)" ;;
    esac
    # The machine's own phases, which ran beside the host's.
    booted=$(grep -o 'x86-machine: booted in [0-9]* s' "$machine_log" | grep -o '[0-9]* s' || echo "? s")
    inside=$(grep -o 'run-x86-suites: times: .*' "$machine_log" | sed 's/run-x86-suites: times: //' || true)
    phases+=("in the machine beside them: boot $booted${inside:+, $inside}")
fi
rm -f "$machine_log"

echo
if [ "$here_status" -eq 0 ]; then
    echo "test.sh: host and 64-bit suites: passed (on this host)"
else
    echo "test.sh: host and 64-bit suites: FAILED (on this host; see above)"
fi
echo "test.sh: 32-bit suites: $x86_summary"
print_phases
[ "$here_status" -eq 0 ] && [ "$x86_status" -eq 0 ]
