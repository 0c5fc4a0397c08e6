#!/usr/bin/env bash
# Two runs that need the same Wine prefix template at once, each with
# prefixes of its own and one empty cache: both get it, one waits for the
# other, and it is made once. Then what a program writes in one slot (a line
# appended to C:\windows\win.ini, which Wine and programs write in place)
# reaches neither the template nor the other slot.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d /tmp/relauncher-template-test.XXXXXX)
fail() { echo "wine_template_is_made_once_and_slots_write_apart: $*" >&2; exit 1; }
export RELAUNCHER_WINE_PREFIX_CACHE="$work/cache"

# make_template NAME: a run that makes its prefixes' template, into
# $work/NAME, its output in $work/NAME.log.
make_template() {
    RELAUNCHER_WINE_PREFIXES="$work/$1" bash -c \
        'source "$1/scripts/wine-env.sh" && wine_claim_prefixes && wine_template' - "$root" >"$work/$1.log" 2>&1
}
runs=()
cleanup() {
    local pid
    for pid in "${runs[@]}"; do kill "$pid" 2>/dev/null || true; done
    if declare -F wine_stop >/dev/null; then wine_stop; fi
    rm -rf "$work"
}
trap cleanup EXIT
make_template a & runs+=($!)
make_template b & runs+=($!)
for pid in "${runs[@]}"; do wait "$pid" || fail "a run failed: $(cat "$work/a.log" "$work/b.log")"; done
runs=()
[ "$(cat "$work"/[ab].log | grep -c 'waiting for another run that holds')" -eq 1 ] ||
    fail "not exactly one run waited: $(cat "$work/a.log" "$work/b.log")"
[ "$(ls "$work/cache" | grep -c '\.tar$')" -eq 1 ] || fail "the cache holds: $(ls "$work/cache")"
for name in a b; do
    [ -f "$work/$name/template/system.reg" ] || fail "run $name has no template"
done
cmp -s "$work/a/template/.wine-own-files" "$work/b/template/.wine-own-files" ||
    fail "the two runs' templates differ"
echo "template: made once by two runs at once; one waited"

export RELAUNCHER_WINE_PREFIXES="$work/a"
source "$root/scripts/wine-env.sh"
wine_start x64
ini='drive_c/windows/win.ini'
cp "$work/a/template/$ini" "$work/win.ini.before"
WINEPREFIX="$work/a/x64-1" "$wine64_loader" cmd /c 'echo [relauncher-test]>>C:\windows\win.ini' </dev/null >/dev/null 2>&1 ||
    fail "cmd could not write to win.ini in slot 1"
grep -q 'relauncher-test' "$work/a/x64-1/$ini" || fail "slot 1's win.ini was not written"
cmp -s "$work/win.ini.before" "$work/a/template/$ini" || fail "a write in slot 1 changed the template's win.ini"
cmp -s "$work/win.ini.before" "$work/a/x64-2/$ini" || fail "a write in slot 1 changed slot 2's win.ini"
echo "slots: a line written to win.ini in slot 1 stays in slot 1"
