#!/usr/bin/env bash
# Sets up, builds every build and runs every test: the host build natively
# (sanitizers, fuzz targets), the Windows builds under Wine. Its arguments go
# to CTest (e.g. -R x64. or -L wine-x64); a selection that holds no test is
# a failure, never a green run.
#
# Where this host runs 32-bit programs, one CTest run over all trees. Where
# its kernel refuses 32-bit code, the host first builds, signs and packs what
# the 32-bit suites use, and builds the other trees; then the 32-bit suites
# (label wine-x86) run in an emulated 64-bit machine (scripts/x86-machine)
# with Wine's 32-bit loader while CTest runs the host and 64-bit suites here,
# and the last lines sum up both. RELAUNCHER_SKIP_X86_EMULATION=1 leaves the
# machine out for a quick loop, and the summary says the 32-bit suites did
# not run.
#
# It ends with the time of each phase.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/common.sh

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

# CTest over the trees named, in a folder of this run's own (so that runs
# side by side never share CTest's files): run_ctest TREE... -- ARGUMENT...
ctest_dir=""
run_ctest() {
    local trees=()
    while [ "$1" != -- ]; do trees+=("\"$root/build/$1\""); shift; done
    shift
    ctest_dir=$(mktemp -d "$root/build/ctest.XXXXXX")
    printf 'subdirs(%s)\n' "${trees[*]}" >"$ctest_dir/CTestTestfile.cmake"
    local status=0
    ctest --test-dir "$ctest_dir" --output-on-failure --parallel 2 "$@" || status=$?
    rm -rf "$ctest_dir"
    ctest_dir=""
    return "$status"
}
# What of the 32-bit tree runs here, where the 32-bit suites run in the
# emulated machine (scripts/run-x86-suites.sh selects those): what they use
# that needs no 32-bit process.
x86_here=(--label-exclude '^wine-x86$')

scripts/setup.sh
phase "set-up"
for preset in host windows windows64; do configure_preset "$preset"; done
source scripts/wine-env.sh

machine_pid="" machine_log="" host_busy=""
# Whatever happens, nothing of the run is left behind, and the machine's
# output is shown.
finish() {
    wine_stop
    rm -rf ${host_busy:+"$host_busy"} ${ctest_dir:+"$ctest_dir"}
    if [ -n "$machine_pid" ]; then kill "$machine_pid" 2>/dev/null || true; wait "$machine_pid" 2>/dev/null || true; fi
    if [ -n "$machine_log" ] && [ -s "$machine_log" ]; then
        echo "test.sh: the emulated machine's output:"
        cat "$machine_log"
    fi
    rm -f ${machine_log:+"$machine_log"}
}
trap finish EXIT

# A selection that holds no test: one line that says so, and a failure.
nothing_selected() {
    echo "test.sh: FAILED: no test to run${1:+ ($1)}; the arguments select none: ${*:2}" >&2
    echo "test.sh: ('ctest --test-dir build/<host|windows|windows64> -N' lists the names)" >&2
    exit 1
}
# wine_needed TREE... -- ARGUMENT...: whether the selection holds a test that
# runs a Windows program here.
wine_needed() {
    local trees=() tree count
    while [ "$1" != -- ]; do trees+=("$1"); shift; done
    shift
    for tree in "${trees[@]}"; do
        count=$(count_tests "$tree" -L '^wine-' "$@")
        [ "$count" -eq 0 ] || return 0
    done
    return 1
}

if wine_runs_32bit; then
    selected=0
    for tree in host windows windows64; do
        count=$(count_tests "$tree" "$@")
        selected=$((selected + count))
    done
    [ "$selected" -gt 0 ] || nothing_selected "" "$@"
    build_preset host
    build_preset windows
    build_preset windows64
    phase "builds"
    if wine_needed host windows windows64 -- "$@"; then
        wine_start
        phase "Wine prefixes"
    fi
    echo "test.sh: this host runs 32-bit and 64-bit Windows programs: running the host, 32-bit and 64-bit suites ($selected tests)"
    status=0
    run_ctest host windows windows64 -- "$@" || status=$?
    phase "suites"
    print_phases
    exit "$status"
fi

# Where the kernel refuses 32-bit code: the 32-bit suites in the emulated
# machine, the rest here. The plan for the 32-bit suites is one of run,
# skipped (by RELAUNCHER_SKIP_X86_EMULATION) or none selected; its outcome
# one line of the summary.
why=$(wine32_missing_reason)
in_machine=$(scripts/run-x86-suites.sh --count "$@")
x86_on_host=$(count_tests windows "${x86_here[@]}" "$@")
here_host=$(count_tests host "$@")
here_x64=$(count_tests windows64 "$@")
here=$((here_host + here_x64))
if [ "${RELAUNCHER_SKIP_X86_EMULATION:-0}" != 0 ]; then
    x86_plan=skipped x86_on_host=0
    [ "$here" -gt 0 ] || nothing_selected "RELAUNCHER_SKIP_X86_EMULATION leaves out the 32-bit suites" "$@"
    echo "test.sh: 32-bit programs cannot run on this host ($why), and RELAUNCHER_SKIP_X86_EMULATION is set: running the host and 64-bit suites only"
elif [ "$in_machine" -gt 0 ]; then
    x86_plan=run
    echo "test.sh: 32-bit programs cannot run on this host ($why): the host builds and packs for the 32-bit suites, which then run with Wine's 32-bit loader in an emulated 64-bit machine while the host and 64-bit suites run here"
elif [ $# -eq 0 ]; then
    echo "test.sh: FAILED: CTest lists no 32-bit suites in build/windows" >&2
    exit 1
else
    x86_plan="none selected"
    [ $((x86_on_host + here)) -gt 0 ] || nothing_selected "" "$@"
fi

here_status=0
build_preset windows
phase "32-bit build"
# What the 32-bit suites use that needs no 32-bit process: the consumer's
# build against the release, the signed program. Here, at full speed.
if [ "$x86_on_host" -gt 0 ]; then
    run_ctest windows -- "${x86_here[@]}" "$@" || here_status=$?
    phase "32-bit builds for the machine"
fi

# The other trees before the machine starts. Emulated, it slows down many
# times over beside builds that take both processors, and Wine's first boot
# there has failed for want of time. Lowering the builds' priority did not
# help (docs/decisions.md).
build_preset host
build_preset windows64
phase "other builds"

if [ "$x86_plan" = run ]; then
    scripts/setup.sh x86-machine
    machine_log=$(mktemp /tmp/relauncher-x86-machine-log.XXXXXX)
    # There while the host's suites run: the machine's second lane waits for
    # it to go (run-x86-suites.sh).
    host_busy=$(mktemp /tmp/relauncher-host-busy.XXXXXX)
    RELAUNCHER_X86_MACHINE_HOST_BUSY=$host_busy \
        scripts/x86-machine/run.sh scripts/run-x86-suites.sh "$@" >"$machine_log" 2>&1 &
    machine_pid=$!
fi

if [ "$here" -gt 0 ]; then
    if wine_needed host windows64 -- "$@"; then
        wine_start
        phase "Wine prefixes"
    fi
    run_ctest host windows64 -- "$@" || here_status=$?
    wine_stop
    phase "host and 64-bit suites"
fi
rm -f ${host_busy:+"$host_busy"}

case "$x86_plan" in
    skipped) x86_summary="did not run (RELAUNCHER_SKIP_X86_EMULATION is set)"; x86_failed=false ;;
    "none selected") x86_summary="none selected by the arguments"; x86_failed=false ;;
    run)
        machine_status=0
        wait "$machine_pid" || machine_status=$?
        machine_pid=""
        phase "the 32-bit suites' wait after the host's"
        echo
        echo "test.sh: the 32-bit suites, in the emulated machine:"
        cat "$machine_log"
        # The machine's count (CTest's, less the gate that holds its second
        # lane): every 32-bit suite selected here ran there.
        ran=$(grep -o 'run-x86-suites: suites run: [0-9]*' "$machine_log" | grep -o '[0-9]*$' | sed -n '$p' || true)
        x86_failed=true
        case "$machine_status" in
            0) if [ "${ran:-0}" -eq "$in_machine" ]; then
                   x86_summary="passed: all $ran (Wine's 32-bit loader in the emulated machine)"
                   x86_failed=false
               else
                   x86_summary="FAILED: the emulated machine ran ${ran:-none} of the $in_machine 32-bit suites selected here"
               fi ;;
            3) x86_summary="FAILED: Wine did not start in the emulated machine" ;;
            125) x86_summary="FAILED: the emulated machine failed (the line above says how)" ;;
            *) x86_summary="FAILED (Wine's 32-bit loader in the emulated machine; see above)" ;;
        esac
        # The machine's own phases, which ran beside the host's.
        booted=$(grep -o 'x86-machine: booted in [0-9]* s' "$machine_log" | grep -o '[0-9]* s' || echo "? s")
        inside=$(grep -o 'run-x86-suites: times: .*' "$machine_log" | sed 's/run-x86-suites: times: //' || true)
        phases+=("in the machine beside them: boot $booted${inside:+, $inside}")
        rm -f "$machine_log"
        machine_log="" ;;
esac

echo
if [ "$((x86_on_host + here))" -eq 0 ]; then
    echo "test.sh: host and 64-bit suites: none selected by the arguments"
elif [ "$here_status" -eq 0 ]; then
    echo "test.sh: host and 64-bit suites: passed (on this host)"
else
    echo "test.sh: host and 64-bit suites: FAILED (on this host; see above)"
fi
echo "test.sh: 32-bit suites: $x86_summary"
print_phases
[ "$here_status" -eq 0 ] && ! $x86_failed
