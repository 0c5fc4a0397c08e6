#!/usr/bin/env bash
# Sets up, builds Relauncher.exe and walks through one restart under Wine: with
# the 32-bit program where this host runs 32-bit programs, else the 64-bit one.
#   scripts/demo.sh [--x86]
# --x86 asks for the 32-bit program wherever: where this host's kernel refuses
# 32-bit code, it runs in the emulated machine (scripts/x86-machine), which
# takes a few minutes more.
#
# Its Wine prefixes are its own (build/wine-demo), so that it runs beside a
# test run without meeting it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
case "${1:-}" in
    "") want= ;;
    --x86) want=x86 ;;
    *) echo "usage: $0 [--x86]" >&2; exit 64 ;;
esac
targets=(Relauncher test_launcher relaunch_demo)

# In the emulated machine the host has set up and built everything already.
in_machine=false
[ "${RELAUNCHER_IN_X86_MACHINE:-0}" != 1 ] || in_machine=true
$in_machine || scripts/setup.sh
export RELAUNCHER_WINE_PREFIXES=${RELAUNCHER_WINE_PREFIXES:-$root/build/wine-demo}
# One slot is all it uses.
export RELAUNCHER_WINE_SLOTS=${RELAUNCHER_WINE_SLOTS:-1}
source scripts/wine-env.sh
if ! wine_pick_build $want; then
    echo "demo: running the 32-bit program, as asked, in the emulated machine: this host cannot run it ($(wine32_missing_reason))"
    build_preset windows "${targets[@]}"
    scripts/setup.sh x86-machine
    exec scripts/x86-machine/run.sh scripts/demo.sh --x86
fi
$in_machine && wine_build_why+=", in the emulated machine"
echo "demo: running $wine_build_why"
$in_machine || build_preset "$wine_build_preset" "${targets[@]}"

trap wine_stop EXIT
echo "starting Wine (the first start creates its prefix, which takes a little while)"
wine_start "$wine_build_arch"
wine_use "$wine_build_arch" 1
echo
"$(wine_loader_for "$wine_build_arch")" "build/$wine_build_preset/bin/relaunch_demo.exe"
echo
echo "Built program: build/$wine_build_preset/bin/Relauncher.exe"
