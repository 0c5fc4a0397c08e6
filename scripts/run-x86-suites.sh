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
suites=(--test-dir build/windows --label-regex '^wine-x86$' --fixture-exclude-setup '^(consumer|signed)_x86$')
if [ "${1:-}" = --count ]; then
    ctest "${suites[@]}" -N "${@:2}" | grep -c '^ *Test *#' || true
    exit 0
fi
source scripts/wine-env.sh
wine_runs_32bit || wine_fail "32-bit Windows programs cannot run here ($(wine32_missing_reason))"
trap wine_stop EXIT
clock=$SECONDS
# wine_start stops the script with a line that says what failed.
(wine_start x86) || exit 3
prefixes=$((SECONDS - clock))
clock=$SECONDS
status=0
# One test at a time, in the one slot: the machine's Wine tests are bound by
# its emulated processors, a second lane in a second slot made them no
# faster, and that slot's prefix and services cost more than it saved.
ctest "${suites[@]}" --output-on-failure --parallel 1 "$@" || status=$?
echo "run-x86-suites: times: Wine prefixes ${prefixes} s, 32-bit suites $((SECONDS - clock)) s"
exit "$status"
