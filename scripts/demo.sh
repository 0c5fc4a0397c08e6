#!/usr/bin/env bash
# Sets up, builds Relauncher.exe and walks through one restart under Wine: with
# the 32-bit program where this host runs 32-bit programs, else the 64-bit one.
#   scripts/demo.sh [--x86]
# --x86 asks for the 32-bit program wherever: where this host's kernel refuses
# 32-bit code, it runs in the emulated machine (scripts/x86-machine), which
# takes a few minutes more.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
case "${1:-}" in
    "") want_x86=false ;;
    --x86) want_x86=true ;;
    *) echo "usage: $0 [--x86]" >&2; exit 64 ;;
esac

# In the emulated machine the host has set up and built everything already.
in_machine=false
[ "${RELAUNCHER_IN_X86_MACHINE:-0}" != 1 ] || in_machine=true
$in_machine || scripts/setup.sh
source scripts/wine-env.sh
if ! $want_x86; then
    wine_pick_build
elif wine_runs_32bit; then
    wine_build_preset=windows wine_build_arch=x86
    wine_build_why="the 32-bit program, as asked"
    ! $in_machine || wine_build_why+=", in the emulated machine"
else
    echo "demo: running the 32-bit program, as asked, in the emulated machine: this host cannot run it ($(wine32_missing_reason))"
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target Relauncher test_launcher relaunch_demo
    scripts/setup.sh x86-machine
    exec scripts/x86-machine/run.sh scripts/demo.sh --x86
fi
echo "demo: running $wine_build_why"
if ! $in_machine; then
    cmake --preset "$wine_build_preset" >/dev/null
    cmake --build --preset "$wine_build_preset" --target Relauncher test_launcher relaunch_demo
fi

trap wine_stop EXIT
echo "starting Wine (the first start creates its prefix, which takes a little while)"
wine_start "$wine_build_arch"
wine_use "$wine_build_arch"
echo
"$(wine_loader_for "$wine_build_arch")" "build/$wine_build_preset/bin/relaunch_demo.exe"
echo
echo "Built program: build/$wine_build_preset/bin/Relauncher.exe"
