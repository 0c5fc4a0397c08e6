#!/usr/bin/env bash
# Runs the 32-bit suites (CTest label wine-x86 of build/windows) with Wine's
# 32-bit loader, here: scripts/test.sh starts it in the emulated machine
# (scripts/x86-machine/run.sh) where this host's kernel refuses 32-bit code.
# Its arguments go to CTest. Exit code 3: Wine does not start.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/wine-env.sh
wine_runs_32bit || wine_fail "32-bit Windows programs cannot run here ($(wine32_missing_reason))"
trap wine_stop EXIT
# wine_start stops the script with a line that says what failed.
(wine_start) || exit 3
ctest --test-dir build/windows --output-on-failure --parallel 2 --label-regex '^wine-x86$' "$@"
