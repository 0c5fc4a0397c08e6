#!/usr/bin/env bash
# Prints the figures of Relauncher.exe under Wine: relaunch latency, the cost
# of one probe as the number of processes grows, CPU time while waiting,
# executable size (scripts/workshop/bench.py says how).
#   scripts/bench.sh [runs] [wait-seconds] [most-processes]
#                                      (defaults: 20 runs, 30 s, 200 processes)
# Shell only to set up, Python included, before any Python runs.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$scripts/setup.sh"
export PYTHONPATH=$scripts PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 -m workshop.bench "$@"
