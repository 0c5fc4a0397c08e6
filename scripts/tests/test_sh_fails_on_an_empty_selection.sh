#!/usr/bin/env bash
# scripts/test.sh with a selection that holds no test (a pattern CTest cannot
# read, a name no test has) fails and says why, before it starts Wine or the
# emulated machine; a selection of one build's tests only still runs them.
# Runs test.sh itself, on the trees as they are: it configures them again and
# builds nothing new, and the selections it is given start no Windows program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d /tmp/relauncher-selection-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "test_sh_fails_on_an_empty_selection: $*" >&2; exit 1; }

for filter in '[' no_such_test; do
    status=0
    "$root/scripts/test.sh" -R "$filter" >"$work/log" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "-R '$filter': exit code 0: $(tail -5 "$work/log")"
    grep -qF "test.sh: FAILED: no test to run; the arguments select none: -R $filter" "$work/log" ||
        fail "-R '$filter' does not say why it failed: $(tail -5 "$work/log")"
    ! grep -qE 'Test +#|Wine prefixes|x86-machine' "$work/log" ||
        fail "-R '$filter' went on after it found nothing to run: $(cat "$work/log")"
    echo "test.sh -R '$filter': $(grep -F 'FAILED' "$work/log")"
done

"$root/scripts/test.sh" -R '^host\.text_test$' >"$work/log" 2>&1 ||
    fail "a selection of one host test failed: $(tail -20 "$work/log")"
grep -q '100% tests passed, 0 tests failed out of 1$' "$work/log" ||
    fail "a selection of one host test did not run it alone: $(cat "$work/log")"
echo "test.sh -R '^host\\.text_test\$': $(grep -F 'tests passed' "$work/log")"
