#!/usr/bin/env bash
# Makes the emulated 64-bit machine that runs 32-bit Windows programs where
# this host's kernel refuses 32-bit code, and prints the folder that holds it.
#
# The machine is Debian's own kernel and a small initramfs (busybox and the
# virtio and 9p modules), both taken from Debian's packages. It has no disk of
# its own: it boots into this host's file system, shared read-only, where
# scripts/setup.sh has installed Wine (with wine32) and everything else the
# tests need. run.sh gives it the project tree and a folder for results.
#
# Kept outside the source tree, under $RELAUNCHER_X86_MACHINE_CACHE (else
# ~/.cache/relauncher/x86-machine), in a folder named after its inputs: these
# scripts and the versions of the two packages. A machine whose inputs have
# not changed is reused; any other is removed. Runs side by side make it
# once: one holds the cache's lock while it makes it, the others wait and
# then find it made.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../common.sh"
cache=$(realpath -m "${RELAUNCHER_X86_MACHINE_CACHE:-$(relauncher_cache x86-machine)}")
# What the guest loads before it can mount its shares; their own dependencies
# are added from the modules' metadata.
modules=(virtio_pci 9pnet_virtio 9p)

fail() { echo "x86-machine: $*" >&2; exit 1; }

# Pipes end in "sed -n 1p", which reads to the end, not in "head -1", which
# can cut the writer short: pipefail would take that for a failure.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | sed -n 1p
}
# The candidate versions of packages, one "PACKAGE=VERSION" a line, from one
# apt-cache run (each reads the whole package cache).
candidates() {
    apt-cache show --no-all-versions "$@" 2>/dev/null | sed -n 's/^Package: //p; s/^Version: //p' | paste -d= - -
}

# A module's own dependencies, from its metadata: modinfo reads compressed
# modules (.ko.xz, .ko.zst) as well, where the bytes of the file do not show
# them.
module_depends() {
    local depends
    depends=$(modinfo -F depends "$1" 2>&1) || fail "cannot read the dependencies of $(basename "$1"): $depends"
    echo "${depends//,/ }"
}

# add_modules MODULE_TREE OUT MODULE...: the modules, uncompressed, each after
# the modules it depends on and each once, into OUT, with OUT/load-order.
add_modules() {
    local module_tree=$1 out=$2 loaded=() module
    shift 2
    add_module() {
        local name=$1 file dependency done_name
        for done_name in "${loaded[@]}"; do [ "$done_name" = "$name" ] && return 0; done
        file=$(find "$module_tree" -name "$name.ko*" | sed -n 1p)
        [ -n "$file" ] || fail "the kernel package has no module $name"
        for dependency in $(module_depends "$file"); do
            add_module "$dependency"
        done
        case "$file" in
            *.ko.xz) xz -dc "$file" >"$out/$name.ko" ;;
            *.ko.zst) zstd -qdc "$file" >"$out/$name.ko" ;;
            *) cp "$file" "$out/$name.ko" ;;
        esac
        loaded+=("$name")
    }
    for module in "$@"; do add_module "$module"; done
    printf '%s\n' "${loaded[@]}" >"$out/load-order"
}

# make_machine: makes the machine of these inputs, unless another run made it
# while this one waited for the lock. Its work folder is its own, and goes
# when it ends.
make_machine() {
    [ ! -f "$machine/inputs.txt" ] || return 0
    echo "x86-machine: making the emulated machine in $machine (Debian's $kernel and busybox-static)" >&2
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/partial.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && apt-get download -q -o APT::Sandbox::User=root "$kernel" busybox-static >/dev/null) ||
        fail "could not download $kernel and busybox-static from Debian's archive"
    mkdir "$work/kernel" "$work/busybox"
    dpkg-deb -x "$work/$kernel"_*.deb "$work/kernel"
    dpkg-deb -x "$work"/busybox-static_*.deb "$work/busybox"

    local tree=$work/initramfs
    mkdir -p "$tree"/{bin,dev,proc,sys,mnt,modules}
    cp "$work/busybox/bin/busybox" "$tree/bin/busybox"
    cp "$here/init" "$tree/init"
    chmod 755 "$tree/init"
    add_modules "$(echo "$work"/kernel/lib/modules/*/kernel)" "$tree/modules" "${modules[@]}"

    mkdir "$work/machine"
    cp "$work"/kernel/boot/vmlinuz-* "$work/machine/vmlinuz"
    (cd "$tree" && find . | LC_ALL=C sort | "$work/busybox/bin/busybox" cpio -o -H newc 2>/dev/null) |
        gzip -9n >"$work/machine/initrd.img"
    printf '%s\n' "$inputs" >"$work/machine/inputs.txt"

    # Only the machine of the current inputs is kept. No other run works in
    # the cache meanwhile: it waits for the lock, which lies beside it.
    local old
    for old in "$cache"/*; do
        [ "$old" = "$work" ] || rm -rf "$old"
    done
    mv "$work/machine" "$machine"
}

kernel=$(kernel_package || true)
if [ -z "$kernel" ]; then
    # A machine whose package lists were never fetched, or were cleaned.
    apt-get update -qq >/dev/null 2>&1 || true
    kernel=$(kernel_package || true)
fi
[ -n "$kernel" ] || fail "Debian's package linux-image-amd64 is not known to apt (run apt-get update)"
inputs=$(candidates "$kernel" busybox-static
    printf 'modules=%s\n' "${modules[*]}"
    sha256sum "$here/make-image.sh" "$here/init" | sed "s|$here/||")
key=$(printf '%s' "$inputs" | sha256sum | cut -c1-16)
machine=$cache/$key
if [ ! -f "$machine/inputs.txt" ]; then
    with_lock "$cache" make_machine || exit 1
fi
echo "$machine"
