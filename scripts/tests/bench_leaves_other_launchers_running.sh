#!/usr/bin/env bash
# scripts/bench.sh beside another package's launcher that holds on: the
# benchmark runs (a short one) and ends, and the other launcher still runs
# afterwards; the benchmark touched only what it started.
# bench_leaves_other_launchers_running.sh x86|x64 LAUNCHER: LAUNCHER is the
# stand-in launcher (test_launcher.exe) of that build, run in this test's slot.
set -euo pipefail
arch=$1 launcher=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d /tmp/relauncher-bench-test.XXXXXX)
other=""
cleanup() {
    [ -z "$other" ] || kill "$other" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "bench_leaves_other_launchers_running: $*" >&2; exit 1; }

mkdir -p "$work/Other/App/tool"
cp "$launcher" "$work/Other/Tarnquill.exe"
# Wine's loader becomes the Windows program in the same process: $! is its id.
"$root/scripts/wine-run" "$arch" "$work/Other/Tarnquill.exe" --hold </dev/null >/dev/null 2>&1 &
other=$!
for _ in $(seq 100); do
    grep -q 'Tarnquill.exe' "/proc/$other/cmdline" 2>/dev/null && break
    sleep 0.1
done
kill -0 "$other" 2>/dev/null || fail "the other package's launcher did not start"

"$root/scripts/bench.sh" 2 2 10 >"$work/bench.log" 2>&1 || fail "the benchmark failed: $(tail -20 "$work/bench.log")"
for figure in 'relaunch latency over 2 runs' 'one probe with  10 other processes' 'tool: .* ms CPU in 2 s' 'Relauncher.exe: [0-9]* bytes'; do
    grep -q "$figure" "$work/bench.log" || fail "the benchmark printed no '$figure': $(cat "$work/bench.log")"
done
kill -0 "$other" 2>/dev/null || fail "the benchmark ended the other package's launcher"
grep -q -- '--hold' "/proc/$other/cmdline" || fail "process $other is no longer the other package's launcher"
echo "bench_leaves_other_launchers_running: the benchmark ran and the other package's launcher (process $other) still runs"
