#!/bin/sh
# sign-test-program.sh IN OUT: signs the program IN into OUT as the release
# does, with a throwaway certificate made now, for the tests under Wine
# (scripts/workshop/signing.py).
exec "$(dirname "$0")/../scripts/python" -m workshop.signing test-sign "$@"
