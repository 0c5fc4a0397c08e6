#!/usr/bin/env bash
# The README's release command: sets up, builds both programs and writes the
# release under dist/ (or the folder given); scripts/workshop/release.py says
# what it holds and how it is made. Shell only to have Python before any
# Python runs.
set -euo pipefail
[ $# -le 1 ] || { echo "usage: $0 [FOLDER]" >&2; exit 64; }
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ -x /usr/bin/python3 ] || "$scripts/setup.sh" release
export PYTHONPATH=$scripts PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 -m workshop.release "$@"
