"""The emulated 64-bit machine that runs 32-bit Windows programs where this
host's kernel refuses 32-bit code.

The machine is Debian's own kernel and a small initramfs (busybox and the
virtio and 9p modules), taken from the two packages the set-up fetched and
recorded with their SHA-256 (workshop.setup): made from the recorded files,
whatever apt offers later, with no network. It has no disk of its own: it
boots into this host's file system, shared read-only, where the set-up has
installed Wine and the rest, with the project tree shared read-write at the
same path. It is kept in relauncher/x86-machine in the user's cache folder,
in a folder named after its inputs (the packages, the modules, this file and
init); runs side by side make it once, and only the current one is kept.

  python -m workshop.machine make
  python -m workshop.machine run [--processors N] [--memory MIB] [--limit SECONDS] [--host-busy FILE]
                                 [--in-memory FOLDER]... [--report FILE] COMMAND [ARGUMENT...]

A run's command runs as root in the current folder, its output on this
process's output; the machine's own lines ("booted in N s", failures) go to
the error stream. It keeps nothing but the Wine prefix template, in the same
cache as on this host (shared read-write), whose lock of WoW64 templates the
run holds here for the machine's whole run: a lock taken over 9p excludes
nobody outside the guest. Each --in-memory folder of the project is memory
in the machine (the prefixes of the tree it tests). While the file
--host-busy is there, the command finds /run/job/host-busy. --report writes
what the run took (JSON: booted_in).

A machine that cannot be made or does not boot, or a run past its limit
(default 2400 s of the clock), ends with one line that says so and exit code
125, which no command's own exit code is taken for; nothing of the machine
is left running. RELAUNCHER_X86_MACHINE_ACCEL picks QEMU's accelerator
(default tcg; kvm where it is known to work).
"""

import argparse
import ctypes
import glob
import gzip
import hashlib
import json
import lzma
import os
import pathlib
import re
import shlex
import shutil
import signal
import tempfile
import time

from workshop import commands, files, settings, setup, wine
from workshop.commands import StepFailed, output, say

HERE = os.path.join(settings.SCRIPTS, "x86-machine")
INIT = os.path.join(HERE, "init")
# What the guest loads before it can mount its shares; their own
# dependencies are added from the modules' metadata.
MODULES = ("virtio_pci", "9pnet_virtio", "9p")
# The files whose change makes a new machine.
DECIDING_FILES = (os.path.abspath(__file__), INIT)
BOOT_LIMIT = 180
RUN_LIMIT = 2400
MACHINE_FAILURE = 125
# modinfo lives in /usr/sbin, which a user's PATH may lack; PATH comes first,
# so that a program put there stands in for it.
SBIN = "/usr/sbin:/sbin"

MAKING = "making the emulated machine"


def machine_cache():
    return os.path.realpath(settings.cache("x86-machine"))


# The making of the machine.

def inputs_text(packages):
    lines = [f"{package}={version} {digest}" for package, version, _, digest in packages]
    lines.append(f"modules={' '.join(MODULES)}")
    for path in DECIDING_FILES:
        lines.append(f"{files.sha256(path)}  {os.path.basename(path)}")
    return "\n".join(lines) + "\n"


def module_files(tree):
    """{NAME: PATH} of a kernel's modules; a module's name has _ where its
    file may have -."""
    found = {}
    for folder, dirs, names in os.walk(tree):
        dirs.sort()
        for name in sorted(names):
            stem = re.sub(r"\.ko(\.xz|\.zst)?$", "", name)
            if stem != name:
                found.setdefault(stem.replace("-", "_"), os.path.join(folder, name))
    return found


def module_depends(path):
    """A module's own dependencies, from its metadata: modinfo reads
    compressed modules as well, where the bytes of the file do not show
    them."""
    modinfo = shutil.which("modinfo") or shutil.which("modinfo", path=SBIN) or "modinfo"
    listed = output(MAKING, [modinfo, "-F", "depends", path]).strip()
    return [name.replace("-", "_") for name in listed.split(",") if name]


def module_bytes(path, scratch):
    """The module uncompressed."""
    if path.endswith(".ko.xz"):
        with lzma.open(path) as f:
            return f.read()
    if path.endswith(".ko.zst"):
        plain = os.path.join(scratch, "module.ko")
        commands.run(MAKING, ["zstd", "-q", "-d", "-f", "-o", plain, path])
        path = plain
    with open(path, "rb") as f:
        return f.read()


def modules_in_load_order(tree, scratch):
    """[(NAME, BYTES)]: MODULES, each after the modules it depends on and
    each once."""
    files = module_files(tree)
    loaded = []

    def add(name, chain):
        if name in (done for done, _ in loaded):
            return
        if name in chain:
            raise StepFailed(MAKING, f"the modules depend on each other in a circle: {' '.join(chain + [name])}")
        if name not in files:
            raise StepFailed(MAKING, f"the kernel package has no module {name}")
        for dependency in module_depends(files[name]):
            add(dependency, chain + [name])
        loaded.append((name, module_bytes(files[name], scratch)))

    for name in MODULES:
        add(name, [])
    return loaded


def cpio_newc(entries):
    """An archive in the kernel's initramfs format ("newc") of ENTRIES,
    [(NAME, MODE, BYTES or None for a folder)], owned by root, dated 0."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for number, (name, mode, data) in enumerate([*entries, ("TRAILER!!!", 0, None)], 1):
        data = data or b""
        encoded = name.encode() + b"\0"
        nlink = 2 if mode & 0o040000 else 1
        fields = (number, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(encoded), 0)
        out.extend(b"070701" + "".join(f"{field:08x}" for field in fields).encode() + encoded)
        pad()
        out.extend(data)
        pad()
    return bytes(out)


def initramfs(busybox, modules):
    folder, program, plain = 0o040755, 0o100755, 0o100644
    with open(INIT, "rb") as f:
        init = f.read()
    entries = [(name, folder, None) for name in ("bin", "dev", "mnt", "modules", "proc", "sys")]
    entries += [("bin/busybox", program, busybox), ("init", program, init)]
    entries += [(f"modules/{name}.ko", plain, data) for name, data in modules]
    entries.append(("modules/load-order", plain, "".join(f"{name}\n" for name, _ in modules).encode()))
    return gzip.compress(cpio_newc(entries), compresslevel=9, mtime=0)


def unpacked_package(path, digest, folder):
    """The package file PATH unpacked into FOLDER, once its SHA-256 is the
    one the set-up recorded."""
    try:
        found = files.sha256(path)
    except FileNotFoundError:
        raise StepFailed(MAKING, f"{path}, which the set-up fetched, is gone: run scripts/setup.sh") from None
    if found != digest:
        raise StepFailed(MAKING, f"{path} has changed since the set-up fetched it (SHA-256 {found}, not "
                                 f"{digest}): run scripts/setup.sh")
    commands.run(MAKING, ["dpkg-deb", "-x", path, folder])
    return folder


def make_machine(machine, packages, inputs):
    """Makes MACHINE from the recorded PACKAGES, unless another run made it
    while this one waited for the lock; the other machines go."""
    cache = os.path.dirname(machine)
    stamp = os.path.join(machine, "inputs.txt")
    with files.lock(cache, MAKING):
        if os.path.isfile(stamp):
            return
        debs = {package: (path, digest) for package, _, path, digest in packages}
        kernel = next(package for package in debs if package != setup.BUSYBOX)
        say(f"{MAKING} in {machine} (Debian's {kernel} and {setup.BUSYBOX})")
        with files.in_place(machine, stamp=stamp, stamp_text=inputs) as partial, \
                tempfile.TemporaryDirectory(prefix=".unpacked.", dir=cache) as scratch:
            unpacked = {package: unpacked_package(*debs[package], os.path.join(scratch, package))
                        for package in (kernel, setup.BUSYBOX)}
            kernels = glob.glob(os.path.join(unpacked[kernel], "boot", "vmlinuz-*"))
            trees = glob.glob(os.path.join(unpacked[kernel], "lib", "modules", "*", "kernel"))
            if len(kernels) != 1 or len(trees) != 1:
                raise StepFailed(MAKING, f"{kernel} holds {len(kernels)} kernels and {len(trees)} module "
                                         "trees, not one of each")
            modules = modules_in_load_order(trees[0], scratch)
            with open(os.path.join(unpacked[setup.BUSYBOX], "bin", "busybox"), "rb") as f:
                busybox = f.read()
            os.mkdir(partial)
            shutil.copyfile(kernels[0], os.path.join(partial, "vmlinuz"))
            with open(os.path.join(partial, "initrd.img"), "wb") as f:
                f.write(initramfs(busybox, modules))
        # Only the machine of the current inputs is kept. No other run works
        # in the cache meanwhile: it waits for the lock, which lies in it.
        for entry in os.listdir(cache):
            if entry not in (os.path.basename(machine), files.LOCK_FILE):
                files.remove(os.path.join(cache, entry))


def machine_folder():
    """The machine's folder (vmlinuz, initrd.img, inputs.txt), made if need
    be from the packages the set-up recorded."""
    packages = setup.machine_packages()
    inputs = inputs_text(packages)
    machine = os.path.join(machine_cache(), hashlib.sha256(inputs.encode()).hexdigest()[:16])
    if not os.path.isfile(os.path.join(machine, "inputs.txt")):
        make_machine(machine, packages, inputs)
    return machine


# A run in the machine.

class MachineFailed(Exception):
    """A failure of the machine itself, not of the command."""


def job_script(command, in_memory):
    """The guest's job.sh: the command, in the current folder, with memory
    at the IN_MEMORY folders and the caches where this host keeps them."""
    here = os.getcwd()
    lines = ["#!/bin/bash",
             "export HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             f"export XDG_CACHE_HOME={shlex.quote(os.path.dirname(settings.cache()))}"]
    for name, value in (("WINEDEBUG", settings.WINEDEBUG), ("WINEDLLOVERRIDES", settings.WINEDLLOVERRIDES)):
        lines.append(f"export {name}={shlex.quote(value)}")
    for folder in in_memory:
        lines.append(f"mkdir -p {shlex.quote(folder)} && mount -t tmpfs -o mode=0755 tmpfs {shlex.quote(folder)}")
    missing = shlex.quote(f"no folder {here} in the emulated machine")
    lines.append(f"cd {shlex.quote(here)} || {{ echo {missing} >/run/job/machine-failure; exit 125; }}")
    lines.append("exec -- " + " ".join(shlex.quote(word) for word in command))
    return "\n".join(lines) + "\n"


def qemu_command(machine, job, processors, memory, wine_cache):
    # TCG by default: a /dev/kvm that opens is no promise that KVM runs a
    # guest (nested on a virtual host, it can hang before the kernel prints
    # a line). Each processor is a thread of QEMU's multi-threaded TCG.
    # -smap: QEMU 7.2's TCG reads the stack of a return to 32-bit code as
    # the kernel, which SMAP forbids: every 32-bit process would crash the
    # guest. The kernel neither clears pages twice (on allocation and
    # release) nor gathers huge pages: emulated, both cost much of the time
    # Wine takes to start a process, and this machine keeps nothing once it
    # stops. Nor does it place each process's libraries at random addresses
    # (norandmaps): TCG keeps its translation of guest code by virtual
    # address too, so each new Wine process had its shared libraries
    # translated anew, which was nearly all the translating the machine did.
    # -la57: four levels of page tables, not five. TCG walks them in
    # software on every miss of its TLB, which each guest context switch
    # empties.
    project = os.path.realpath(settings.ROOT)
    return ["qemu-system-x86_64", "-accel", settings.MACHINE_ACCEL, "-cpu", "max,-smap,-la57",
            "-smp", str(processors), "-m", str(memory),
            "-kernel", os.path.join(machine, "vmlinuz"), "-initrd", os.path.join(machine, "initrd.img"),
            "-append", "console=ttyS1 panic=-1 init_on_alloc=0 init_on_free=0 transparent_hugepage=never norandmaps",
            "-display", "none", "-monitor", "none", "-serial", "stdio",
            "-serial", f"file:{os.path.join(job, 'kernel.log')}", "-nic", "none", "-no-reboot",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
            "-virtfs", f"local,path={project},mount_tag=project,security_model=passthrough,multidevs=remap",
            "-virtfs", f"local,path={job},mount_tag=job,security_model=passthrough",
            "-virtfs", f"local,path={wine_cache},mount_tag=wineprefixes,security_model=passthrough"]


def ends_with_this_process():
    """For QEMU's start: it is ended if this process dies without ending it."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    return lambda: prctl(1, signal.SIGTERM)   # PR_SET_PDEATHSIG


def watch(process, job, limit, host_busy):
    """Watches the machine until it stops: its boot, the host-busy file and
    the limits, which are of the clock. How long the boot took, or None."""
    started, booted = time.monotonic(), None
    while not commands.wait_until(lambda: process.poll() is not None, 1):
        elapsed = time.monotonic() - started
        if booted is None and os.path.exists(os.path.join(job, "booted")):
            booted = round(elapsed)
            say(f"booted in {booted} s")
        if booted is None and elapsed >= BOOT_LIMIT:
            raise MachineFailed(f"the emulated machine did not boot within {BOOT_LIMIT} s")
        if host_busy and not os.path.exists(host_busy):
            files.remove(os.path.join(job, "host-busy"))
        if elapsed >= limit:
            raise MachineFailed(f"the run in the emulated machine went past its limit of {round(limit)} s")
    return booted


def keep_logs(job):
    """The kernel's and QEMU's logs, kept under names of this run's own for
    the failure's line to name."""
    kept = {}
    for log in ("kernel", "qemu"):
        fd, kept[log] = tempfile.mkstemp(prefix=f"relauncher-x86-machine-{log}.", suffix=".log")
        with open(fd, "w", encoding="utf-8") as to:
            to.write(files.read_text(os.path.join(job, f"{log}.log"), "(none: the machine had not written it)\n"))
    return f"the kernel's messages: {kept['kernel']}; QEMU's: {kept['qemu']}"


def run_in_machine(command, processors, memory, limit=RUN_LIMIT, host_busy=None, in_memory=(), report=None):
    """Runs COMMAND (a list) in a machine of PROCESSORS and MEMORY (MiB) and
    returns its exit code, or 125 after one line that says how the machine
    itself failed."""
    if not shutil.which("qemu-system-x86_64"):
        say("QEMU is not installed: run scripts/setup.sh")
        return MACHINE_FAILURE
    try:
        machine = machine_folder()
        wine_cache = os.path.realpath(settings.cache("wine-prefixes"))
        os.makedirs(wine_cache, exist_ok=True)
    except (StepFailed, OSError) as failure:
        say(f"could not make the emulated machine: {failure}")
        return MACHINE_FAILURE
    # The guest's Wine makes or takes its WoW64 template in the shared cache
    # under a lock that 9p grants it without taking it here: this run holds
    # it for the guest.
    with files.lock(wine_cache, "runs the emulated machine, whose Wine makes or takes its template here",
                    wine.template_lock("wow64")), tempfile.TemporaryDirectory(prefix="relauncher-x86-machine.") as job:
        shared = {"job.sh": job_script(command, in_memory), "project": os.path.realpath(settings.ROOT),
                  "wine-prefix-cache": wine_cache}
        if host_busy and os.path.exists(host_busy):
            shared["host-busy"] = ""
        for name, text in shared.items():
            pathlib.Path(job, name).write_text(text, encoding="utf-8")
        process = commands.start(MAKING, qemu_command(machine, job, processors, memory, wine_cache),
                                 log=os.path.join(job, "qemu.log"), stdout=None, preexec_fn=ends_with_this_process())
        try:
            booted = watch(process, job, limit, host_busy)
            if report:
                files.write_text(report, json.dumps({"booted_in": booted}) + "\n")
            qemu_said = (files.read_text(os.path.join(job, "qemu.log"), "").splitlines() or ["no message"])[-1]
            if booted is None and not os.path.exists(os.path.join(job, "booted")):
                raise MachineFailed(f"the emulated machine did not boot (QEMU ended first: {qemu_said})")
            if process.returncode != 0:
                raise MachineFailed(f"QEMU ended with exit code {process.returncode}: {qemu_said}")
            failure = (files.read_text(os.path.join(job, "machine-failure")) or "").strip()
            if failure:
                raise MachineFailed(failure)
            status = (files.read_text(os.path.join(job, "status")) or "").strip()
            if not status.isdigit():
                raise MachineFailed("the emulated machine stopped before the command ended")
        except MachineFailed as failure:
            commands.end(process)
            say(f"{failure} ({keep_logs(job)})")
            return MACHINE_FAILURE
        finally:
            commands.end(process)
    if int(status) == MACHINE_FAILURE:
        say("the command itself ended with exit code 125 (reported as 1: 125 is the machine's own failure)")
        return 1
    return int(status)


def entry(argv):
    parser = argparse.ArgumentParser(prog="python -m workshop.machine",
                                     description="The emulated machine that runs 32-bit Windows programs.")
    verbs = parser.add_subparsers(dest="verb", required=True)
    verbs.add_parser("make", help="prints the machine's folder, made if need be")
    running = verbs.add_parser("run", help="runs COMMAND in the machine and ends with its exit code")
    running.add_argument("--processors", type=int, default=2)
    running.add_argument("--memory", type=int, default=4096, help="MiB")
    running.add_argument("--limit", type=float, default=RUN_LIMIT, help="seconds the run may take")
    running.add_argument("--host-busy", help="a file of this host: while it is there, so is /run/job/host-busy")
    running.add_argument("--in-memory", action="append", default=[], help="a folder of the project kept in memory")
    running.add_argument("--report", help="a file to write what the run took into (JSON)")
    running.add_argument("run", nargs=argparse.REMAINDER, metavar="COMMAND [ARGUMENT...]")
    given = parser.parse_args(argv)
    if given.verb == "make":
        print(machine_folder())
        return 0
    if not given.run:
        parser.error("run: no command")
    return run_in_machine(given.run, given.processors, given.memory, given.limit, given.host_busy, given.in_memory,
                          given.report)


if __name__ == "__main__":
    commands.main(entry, "x86-machine")
