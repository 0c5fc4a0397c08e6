#!/usr/bin/env bash
# Sets up, builds Relauncher.exe and walks through one restart under Wine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target Relauncher test_launcher relaunch_demo

source scripts/wine-env.sh
trap wine_stop EXIT
echo "starting Wine (the first start creates its prefix, which takes a little while)"
wine_start
echo
wine build/windows/bin/relaunch_demo.exe
echo
echo "Built program: build/windows/bin/Relauncher.exe"
