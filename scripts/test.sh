#!/usr/bin/env bash
# Sets up, builds both builds and runs every test: the host build natively
# (sanitizers, fuzz target), the Windows build under Wine. One CTest run over
# both trees, so it ends with one summary.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host
cmake --preset windows >/dev/null
cmake --build --preset windows

source scripts/wine-env.sh
trap wine_stop EXIT
wine_start

# CTest walks both build trees from here.
printf 'subdirs("host" "windows")\n' > build/CTestTestfile.cmake
ctest --test-dir build --output-on-failure --parallel 2 "$@"
