#!/bin/sh
# The README's release command: sets up what the release needs, builds both
# programs and writes the release under dist/ (or the folder given);
# scripts/workshop/release.py says what it holds and how it is made.
#   scripts/release.sh [--from-built-trees] [FOLDER]
# Shell only to have Python before any Python runs.
set -eu
scripts=$(dirname "$0")
[ -x /usr/bin/python3 ] || "$scripts/setup.sh" release
exec "$scripts/python" -m workshop.release "$@"
