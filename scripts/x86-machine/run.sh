#!/usr/bin/env bash
# run.sh [--limit SECONDS] COMMAND [ARGUMENT...]: runs a command of the project
# in the emulated 64-bit machine (make-image.sh), where 32-bit Windows programs
# run under Wine, and ends with its exit status.
#
# The command runs as root in the current folder, at the same path as here,
# with its output on this script's output. The machine sees this host's file
# system read-only and the project tree read-write; it keeps nothing else
# but the Wine prefix template that scripts/wine-env.sh keeps, in the same
# cache as on this host (RELAUNCHER_WINE_PREFIX_CACHE, shared read-write:
# made once per Wine version, unpacked into the machine's memory each run).
# The command finds RELAUNCHER_IN_X86_MACHINE=1 in its environment.
#
# RELAUNCHER_X86_MACHINE_HOST_BUSY names a file of this host: while it is
# there, the command finds /run/job/host-busy (run-x86-suites.sh holds its
# second lane while the host is busy).
#
# A machine that does not boot, or a run past its limit (default 2400 s of
# the clock, $RELAUNCHER_X86_MACHINE_LIMIT or --limit), ends with one line
# that says so, exit 125, which no command's own exit code is taken for (a
# command that exits 125 ends this with 1, and a line that says so); nothing
# of the machine is left running. RELAUNCHER_X86_MACHINE_ACCEL picks QEMU's
# accelerator (default tcg; kvm where it is known to work).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../common.sh"
project=$relauncher_root
limit=${RELAUNCHER_X86_MACHINE_LIMIT:-2400}
boot_limit=180
if [ "${1:-}" = --limit ]; then limit=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: $0 [--limit SECONDS] COMMAND [ARGUMENT...]" >&2; exit 64; }

fail() { echo "x86-machine: $*" >&2; exit 125; }
# A failure of the machine itself: the line says where its logs are kept.
machine_fail() {
    local kept=${TMPDIR:-/tmp}/relauncher-x86-machine
    cp "$job/kernel.log" "$kept-kernel.log" 2>/dev/null || true
    cp "$job/qemu.log" "$kept-qemu.log" 2>/dev/null || true
    fail "$* (the kernel's messages: $kept-kernel.log; QEMU's: $kept-qemu.log)"
}
command -v qemu-system-x86_64 >/dev/null ||
    fail "QEMU is not installed: run scripts/setup.sh x86-machine, or apt-get install qemu-system-x86"
machine=$("$here/make-image.sh") ||
    fail "could not make the emulated machine"

job=$(mktemp -d /tmp/relauncher-x86-machine.XXXXXX)
qemu_pid=""
cleanup() {
    if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true; fi
    rm -rf "$job"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The kept Wine prefixes, shared when they are kept at all.
wine_prefix_cache=${RELAUNCHER_WINE_PREFIX_CACHE:-$(relauncher_cache wine-prefixes)}
share_prefixes=()
if [ "$wine_prefix_cache" != none ]; then
    mkdir -p "$wine_prefix_cache" || fail "cannot make $wine_prefix_cache"
    wine_prefix_cache=$(cd "$wine_prefix_cache" && pwd)
    printf '%s' "$wine_prefix_cache" >"$job/wine-prefix-cache"
    share_prefixes=(-virtfs "local,path=$wine_prefix_cache,mount_tag=wineprefixes,security_model=passthrough")
fi

# What the command gets of this environment: the project's own settings (but
# not those that describe this host) and CI; Wine's prefix is the guest's.
{
    echo "#!/bin/bash"
    echo "export HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    echo "export RELAUNCHER_WINE_PREFIXES=/root/wine RELAUNCHER_IN_X86_MACHINE=1"
    printf 'export RELAUNCHER_WINE_PREFIX_CACHE=%q\n' "$wine_prefix_cache"
    for name in $(compgen -e); do
        case "$name" in
            RELAUNCHER_HIDE_WINE32|RELAUNCHER_WINE32|RELAUNCHER_WINE_PREFIXES|RELAUNCHER_WINE_PREFIX_CACHE|RELAUNCHER_X86_MACHINE_*) ;;
            RELAUNCHER_*|CI|SOURCE_DATE_EPOCH|WINEDEBUG|WINEDLLOVERRIDES) echo "export $name=$(printf '%q' "${!name}")" ;;
        esac
    done
    printf 'cd %q || { echo "no folder %q in the emulated machine" >/run/job/machine-failure; exit 125; }\nexec' "$PWD" "$PWD"
    printf ' %q' "$@"
    echo
} >"$job/job.sh"
printf '%s' "$project" >"$job/project"
host_busy=${RELAUNCHER_X86_MACHINE_HOST_BUSY:-}
[ -z "$host_busy" ] || [ ! -e "$host_busy" ] || touch "$job/host-busy"

# TCG by default: a /dev/kvm that opens is no promise that KVM runs a guest
# (nested on a virtual host, it can hang before the kernel prints a line).
accel=(-accel "${RELAUNCHER_X86_MACHINE_ACCEL:-tcg}")
# -smap: QEMU 7.2's TCG reads the stack of a return to 32-bit code as the
# kernel, which SMAP forbids: every 32-bit process would crash the guest.
# The kernel neither clears pages twice (on allocation and release) nor
# gathers huge pages: emulated, both cost much of the time Wine takes to
# start a process, and this machine keeps nothing once it stops.
# Nor does it place each process's libraries at random addresses
# (norandmaps): TCG keeps its translation of guest code by virtual address
# too, so each new Wine process had its shared libraries translated anew,
# which was nearly all the translating the machine did.
# -la57: four levels of page tables, not five. TCG walks them in software on
# every miss of its TLB, which each guest context switch empties.
qemu-system-x86_64 "${accel[@]}" -cpu max,-smap,-la57 -smp 2 -m 4096 \
    -kernel "$machine/vmlinuz" -initrd "$machine/initrd.img" \
    -append "console=ttyS1 panic=-1 init_on_alloc=0 init_on_free=0 transparent_hugepage=never norandmaps" \
    -display none -monitor none -serial stdio -serial "file:$job/kernel.log" -nic none -no-reboot \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$project,mount_tag=project,security_model=passthrough,multidevs=remap" \
    -virtfs "local,path=$job,mount_tag=job,security_model=passthrough" "${share_prefixes[@]}" \
    </dev/null 2>"$job/qemu.log" &
qemu_pid=$!

# The limits are of the clock, not of this loop's passes: on a busy host a
# pass takes longer than its second.
started=$SECONDS booted=""
while kill -0 "$qemu_pid" 2>/dev/null; do
    elapsed=$((SECONDS - started))
    if [ -z "$booted" ] && [ -e "$job/booted" ]; then
        booted=$elapsed
        echo "x86-machine: booted in $booted s" >&2
    fi
    if [ ! -e "$job/booted" ] && [ "$elapsed" -ge "$boot_limit" ]; then
        machine_fail "the emulated machine did not boot within $boot_limit s"
    fi
    if [ -e "$job/host-busy" ] && [ ! -e "$host_busy" ]; then rm -f "$job/host-busy"; fi
    if [ "$elapsed" -ge "$limit" ]; then
        machine_fail "the run in the emulated machine went past its limit of $limit s"
    fi
    sleep 1
done
wait "$qemu_pid" || true
qemu_pid=""
[ -e "$job/booted" ] || machine_fail "the emulated machine did not boot (QEMU ended first: $(tail -1 "$job/qemu.log"))"
[ -s "$job/status" ] || machine_fail "the emulated machine stopped before the command ended"
[ ! -s "$job/machine-failure" ] || machine_fail "$(cat "$job/machine-failure")"
status=$(cat "$job/status")
if [ "$status" -eq 125 ]; then
    echo "x86-machine: the command itself ended with exit code 125 (reported as 1: 125 is the machine's own failure)" >&2
    exit 1
fi
exit "$status"
