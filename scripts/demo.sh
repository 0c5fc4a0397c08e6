#!/bin/sh
# Builds Relauncher.exe and walks through one restart under Wine, once
# scripts/setup.sh has set it up (scripts/workshop/demo.py says how).
#   scripts/demo.sh [--x86]
# --x86 asks for the 32-bit program wherever: where this host's kernel refuses
# 32-bit code, it runs in the emulated machine, which takes a few minutes more.
exec "$(dirname "$0")/python" -m workshop.demo "$@"
