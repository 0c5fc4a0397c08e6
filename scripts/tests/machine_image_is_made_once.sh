#!/usr/bin/env bash
# Two runs that need the emulated machine at once, with one empty cache: both
# get the same machine, one waits for the other, and it is made once.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d /tmp/relauncher-image-test.XXXXXX)
runs=()
cleanup() {
    local pid
    for pid in "${runs[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "machine_image_is_made_once: $*" >&2; exit 1; }
export RELAUNCHER_X86_MACHINE_CACHE="$work/cache"

for name in a b; do
    "$root/scripts/x86-machine/make-image.sh" >"$work/$name.out" 2>"$work/$name.err" &
    runs+=($!)
done
for pid in "${runs[@]}"; do wait "$pid" || fail "a run failed: $(cat "$work"/*.err)"; done
runs=()
cmp -s "$work/a.out" "$work/b.out" || fail "the runs name different machines: $(cat "$work"/*.out)"
machine=$(cat "$work/a.out")
for file in vmlinuz initrd.img inputs.txt; do
    [ -s "$machine/$file" ] || fail "the machine has no $file"
done
[ "$(cat "$work"/*.err | grep -c 'making the emulated machine')" -eq 1 ] || fail "not made once: $(cat "$work"/*.err)"
[ "$(cat "$work"/*.err | grep -c 'waiting for another run that holds')" -eq 1 ] ||
    fail "not exactly one run waited: $(cat "$work"/*.err)"
[ "$(ls "$work/cache")" = "$(basename "$machine")" ] || fail "the cache holds more: $(ls "$work/cache")"
echo "machine: made once by two runs at once; one waited; $machine"
