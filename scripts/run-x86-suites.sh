#!/usr/bin/env bash
# Runs the 32-bit suites (CTest label wine-x86 of build/windows) with Wine's
# 32-bit loader, here: scripts/test.sh starts it in the emulated machine
# (scripts/x86-machine/run.sh) where this host's kernel refuses 32-bit code.
# Its arguments go to CTest. Exit code 3: Wine does not start.
#
# Only what needs a 32-bit process runs here: the host has built, signed and
# packed what these tests use (the tests that do that are no Wine tests, and
# their fixtures are not run again here). It ends with a line of its phases'
# times, which test.sh reads.
#
# With --count first, it prints how many suites its arguments select, and
# runs none: test.sh asks so on the host, and holds the machine's run to it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/common.sh
selection=(--label-regex '^wine-x86$' --fixture-exclude-setup '^(consumer|signed)_x86$')
if [ "${1:-}" = --count ]; then
    count_tests windows "${selection[@]}" "${@:2}"
    exit
fi
suites=(--test-dir build/windows "${selection[@]}")
source scripts/wine-env.sh
wine_runs_32bit || wine_fail "32-bit Windows programs cannot run here ($(wine32_missing_reason))"
lanes=$(mktemp -d)
trap 'wine_stop; rm -rf "$lanes"' EXIT
clock=$SECONDS
# wine_start stops the script with a line that says what failed; here its
# exit code is 3. The prefixes are claimed by this shell, which ends their
# servers.
wine_claim_prefixes
(wine_start x86) || exit 3
prefixes=$((SECONDS - clock))
clock=$SECONDS
# Two lanes, one per slot: a Wine process spends much of its start waiting
# (on the server, on the shared files), which the other lane's work fills.
# Alone, the suites took 431 s in two lanes against 561 s in one. But beside
# the host's own suites a second lane only halves the first one's share of
# the machine, and a restart loop then missed its bound. So while the host
# is busy (run.sh keeps /run/job/host-busy until test.sh's host suites have
# ended), a gate holds the second lane: CTest starts it first, as the
# costliest test, and it ends when that file goes.
gate=x86.second_lane_waits_for_the_host
echo 'while [ -e /run/job/host-busy ]; do sleep 1; done' >"$lanes/gate.sh"
{
    echo "subdirs(\"$root/build/windows\")"
    echo "add_test($gate /bin/sh \"$lanes/gate.sh\")"
    echo "set_tests_properties($gate PROPERTIES LABELS wine-x86 COST 100000 TIMEOUT 3600)"
} >"$lanes/CTestTestfile.cmake"
suites[1]=$lanes
# Every wait of the harness and the tests has a bound, so a test that runs
# into its time-out here is Wine hanging: once, a suite printed that all
# its cases passed and its process then never ended. CTest runs such a test
# once more (a failed assertion is never run again). What ran in the machine
# a minute or less before the time-out is printed after the suites.
watch_for_hangs() {
    while sleep 60; do
        if [ ! -e "$lanes/ps-before-time-out" ] && grep -q '\*\*\*Timeout' "$lanes/log" 2>/dev/null; then
            cp "$lanes/ps" "$lanes/ps-before-time-out" 2>/dev/null || true
        fi
        ps -eo pid,ppid,stat,etime,wchan:24,args >"$lanes/ps.new" && mv "$lanes/ps.new" "$lanes/ps"
    done
}
watch_for_hangs </dev/null >/dev/null 2>&1 &
watcher=$!
status=0
ctest "${suites[@]}" --output-on-failure --parallel 2 --repeat after-timeout:2 "$@" | tee "$lanes/log" || status=$?
kill "$watcher" 2>/dev/null || true
if grep -q '\*\*\*Timeout' "$lanes/log"; then
    echo "run-x86-suites: a test ran into its time-out; the machine's processes a minute or less before:"
    cat "$lanes/ps-before-time-out" 2>/dev/null || true
fi
# The suites CTest ran, the gate not among them.
ran=$(grep -o 'tests failed out of [0-9]*' "$lanes/log" | grep -o '[0-9]*$' | sed -n '$p' || true)
if [ -n "$ran" ] && grep -q "Test *#[0-9]*: $gate " "$lanes/log"; then ran=$((ran - 1)); fi
echo "run-x86-suites: suites run: ${ran:-none}"
echo "run-x86-suites: times: Wine prefixes ${prefixes} s, 32-bit suites $((SECONDS - clock)) s"
exit "$status"
