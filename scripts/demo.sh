#!/usr/bin/env bash
# Sets up, builds Relauncher.exe and walks through one restart under Wine
# (scripts/workshop/demo.py says how).
#   scripts/demo.sh [--x86]
# --x86 asks for the 32-bit program wherever: where this host's kernel refuses
# 32-bit code, it runs in the emulated machine, which takes a few minutes more.
# Shell only to set up, Python included, before any Python runs; in the
# emulated machine the host has set up already.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ "${RELAUNCHER_IN_X86_MACHINE:-0}" = 1 ] || "$scripts/setup.sh"
export PYTHONPATH=$scripts PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 -m workshop.demo "$@"
