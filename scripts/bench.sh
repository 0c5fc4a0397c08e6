#!/usr/bin/env bash
# Prints the figures of Relauncher.exe under Wine: relaunch latency, the cost
# of one probe as the number of processes grows, CPU time while waiting,
# executable size.
#   scripts/bench.sh [runs] [wait-seconds]     (defaults: 20 runs, 30 s)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
runs=${1:-20}
wait_seconds=${2:-30}

scripts/setup.sh
source scripts/wine-env.sh
wine_pick_build
echo "bench: measuring $wine_build_why"
cmake --preset "$wine_build_preset" >/dev/null
cmake --build --preset "$wine_build_preset" --target Relauncher test_launcher relaunch_bench >/dev/null
bin=build/$wine_build_preset/bin
wine=$(wine_loader_for "$wine_build_arch")

trap wine_stop EXIT
wine_start "$wine_build_arch"
wine_use "$wine_build_arch"

echo "== relaunch latency"
"$wine" "$bin/relaunch_bench.exe" latency "$runs"

echo "== cost of one probe"
"$wine" "$bin/relaunch_bench.exe" probe-cost

echo "== CPU time while waiting ${wait_seconds} s for a running launcher"
pkg=$(mktemp -d /tmp/relauncher-cpu.XXXXXX)
mkdir -p "$pkg/App/tool"
cp "$bin/test_launcher.exe" "$pkg/Tarnquill.exe"
cp "$bin/Relauncher.exe" "$pkg/App/tool/Relauncher.exe"
"$wine" "$pkg/Tarnquill.exe" --hold </dev/null >/dev/null 2>&1 &
sleep 1
"$wine" "$pkg/App/tool/Relauncher.exe" --cpu-bench </dev/null >/dev/null 2>&1 &
tool_pid=""
for _ in $(seq 50); do
    tool_pid=$(pgrep -f 'App.tool.Relauncher\.exe' | head -1 || true)
    [ -n "$tool_pid" ] && break
    sleep 0.1
done
[ -n "$tool_pid" ] || { echo "the tool did not start"; exit 1; }
# The server of the tool's own prefix: each slot has one.
server_pid=""
for pid in $(pgrep -f wineserver); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
        server_pid=$pid
        break
    fi
done
[ -n "$server_pid" ] || { echo "no wineserver for $WINEPREFIX"; exit 1; }
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }   # utime + stime
sleep 1
tool_before=$(cpu_ticks "$tool_pid"); server_before=$(cpu_ticks "$server_pid")
sleep "$wait_seconds"
tool_after=$(cpu_ticks "$tool_pid"); server_after=$(cpu_ticks "$server_pid")
awk -v t=$((tool_after - tool_before)) -v s=$((server_after - server_before)) -v hz="$ticks" -v w="$wait_seconds" \
    'BEGIN { printf "tool: %.0f ms CPU in %d s (%.3f%% of one core); wineserver, which takes the snapshots: %.0f ms\n", 1000*t/hz, w, 100*t/hz/w, 1000*s/hz }'
pkill -f 'Tarnquill\.exe --hold' || true
for _ in $(seq 100); do kill -0 "$tool_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$tool_pid" 2>/dev/null && echo "the tool did not end after the launcher ended"
pkill -f "$pkg" 2>/dev/null || true
rm -rf "$pkg"

echo "== executable"
size=$(stat -c %s "$bin/Relauncher.exe")
echo "Relauncher.exe: $size bytes ($((size / 1024)) KiB), statically linked, stripped"
