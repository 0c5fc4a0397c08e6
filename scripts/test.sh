#!/bin/sh
# The README's test command: builds every tree and runs every test this host
# can run, once scripts/setup.sh has set it up (scripts/workshop/testrun.py
# says how). Its arguments go to CTest (e.g. -R x64. or -L wine-x64); a
# selection that holds no test is a failure. It uses no network.
exec "$(dirname "$0")/python" -m workshop.testrun "$@"
