#!/usr/bin/env bash
# Prints the figures of Relauncher.exe under Wine: relaunch latency, the cost
# of one probe as the number of processes grows, CPU time while waiting,
# executable size.
#   scripts/bench.sh [runs] [wait-seconds] [most-processes]
#                                      (defaults: 20 runs, 30 s, 200 processes)
#
# Its Wine prefixes are its own (build/wine-bench), and it touches only the
# processes it started, by their ids: a benchmark beside a test run, or
# beside another package's launcher, neither measures nor ends theirs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
runs=${1:-20}
wait_seconds=${2:-30}
most=${3:-200}

scripts/setup.sh
export RELAUNCHER_WINE_PREFIXES=${RELAUNCHER_WINE_PREFIXES:-$root/build/wine-bench}
# One slot is all it uses.
export RELAUNCHER_WINE_SLOTS=${RELAUNCHER_WINE_SLOTS:-1}
source scripts/wine-env.sh
wine_pick_build
echo "bench: measuring $wine_build_why"
build_preset "$wine_build_preset" Relauncher test_launcher relaunch_bench >/dev/null
bin=build/$wine_build_preset/bin
wine=$(wine_loader_for "$wine_build_arch")

pkg="" launcher_pid="" tool_pid=""
cleanup() {
    local pid
    for pid in $launcher_pid $tool_pid; do kill "$pid" 2>/dev/null || true; done
    wine_stop
    rm -rf ${pkg:+"$pkg"}
}
trap cleanup EXIT
wine_start "$wine_build_arch"
# Slot 1 of its own prefixes, whatever slot the caller's environment names.
wine_use "$wine_build_arch" 1

echo "== relaunch latency"
"$wine" "$bin/relaunch_bench.exe" latency "$runs"

echo "== cost of one probe"
"$wine" "$bin/relaunch_bench.exe" probe-cost "$most"

echo "== CPU time while waiting ${wait_seconds} s for a running launcher"
pkg=$(mktemp -d /tmp/relauncher-cpu.XXXXXX)
mkdir -p "$pkg/App/tool"
cp "$bin/test_launcher.exe" "$pkg/Tarnquill.exe"
cp "$bin/Relauncher.exe" "$pkg/App/tool/Relauncher.exe"
# Wine's loader becomes the Windows program in the same process: $! is its id.
"$wine" "$pkg/Tarnquill.exe" --hold </dev/null >/dev/null 2>&1 &
launcher_pid=$!
"$wine" "$pkg/App/tool/Relauncher.exe" --cpu-bench </dev/null >/dev/null 2>&1 &
tool_pid=$!
server_pid=$(wine_server_pid "$WINEPREFIX") || { echo "bench: no wineserver for $WINEPREFIX"; exit 1; }
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }   # utime + stime
sleep 1
tool_before=$(cpu_ticks "$tool_pid"); server_before=$(cpu_ticks "$server_pid")
sleep "$wait_seconds"
tool_after=$(cpu_ticks "$tool_pid"); server_after=$(cpu_ticks "$server_pid")
awk -v t=$((tool_after - tool_before)) -v s=$((server_after - server_before)) -v hz="$ticks" -v w="$wait_seconds" \
    'BEGIN { printf "tool: %.0f ms CPU in %d s (%.3f%% of one core); wineserver, which takes the snapshots: %.0f ms\n", 1000*t/hz, w, 100*t/hz/w, 1000*s/hz }'
# The old launcher ends; the tool then opens the new one (which does not
# hold) and ends.
kill "$launcher_pid"
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=""
for _ in $(seq 150); do kill -0 "$tool_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$tool_pid" 2>/dev/null; then
    echo "bench: the tool did not end within 15 s after the launcher ended"
    exit 1
fi
tool_pid=""

echo "== executable"
size=$(stat -c %s "$bin/Relauncher.exe")
echo "Relauncher.exe: $size bytes ($((size / 1024)) KiB), statically linked, stripped"
