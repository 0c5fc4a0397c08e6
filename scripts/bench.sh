#!/bin/sh
# Prints the figures of Relauncher.exe under Wine: relaunch latency, the cost
# of one probe as the number of processes grows, CPU time while waiting, the
# programs' sizes (scripts/workshop/bench.py says how), once scripts/setup.sh
# has set it up.
#   scripts/bench.sh [runs] [wait-seconds] [most-processes]
#                                      (defaults: 20 runs, 30 s, 200 processes)
exec "$(dirname "$0")/python" -m workshop.bench "$@"
