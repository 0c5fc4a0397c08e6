#!/usr/bin/env bash
# The set-up: installs what the project builds and tests with, from Debian's
# packages, fetches what the emulated machine is made of, and records it
# (scripts/workshop/setup.py says what). Runs need no network after it.
#   scripts/setup.sh            what every build and test needs
#   scripts/setup.sh release    only what making the release needs
# Shell only to install Python, which the rest is written in.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ ! -x /usr/bin/python3 ]; then
    sudo=""
    [ "$EUID" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends python3 >/dev/null
fi
exec "$scripts/python" -m workshop.setup "$@"
