#!/usr/bin/env bash
# The README's test command: sets up, builds every build and runs every test
# this host can run (scripts/workshop/testrun.py says how). Its arguments go
# to CTest (e.g. -R x64. or -L wine-x64); a selection that holds no test is a
# failure. Shell only to have Python before any Python runs.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ -x /usr/bin/python3 ] || "$scripts/setup.sh"
export PYTHONPATH=$scripts PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 -m workshop.testrun "$@"
