"""The emulated 64-bit machine that runs the 32-bit suites where this host's
kernel refuses 32-bit code (docs/testing.md): Debian's kernel and an
initramfs of busybox and the virtio and 9p modules, made from the packages
the set-up recorded, kept in relauncher/x86-machine of the cache folder
under the name of its inputs, made once by runs side by side.

  python -m workshop.machine make
  python -m workshop.machine run [--processors N] [--memory MIB] [--limit SECONDS] [--host-busy FILE]
                                 [--in-memory FOLDER]... [--report FILE] COMMAND [ARGUMENT...]

A run's command runs as root in the current folder, its output on ours, the
machine's own lines on the error stream. Each --in-memory folder is memory
in the guest; /run/job/host-busy is there while the file --host-busy is;
--report writes what the run took (JSON). A machine that cannot be made or
does not boot, or a run past its limit, ends with one line and exit code
125, which no command's own code is taken for, and leaves nothing running.
"""

import argparse
import ctypes
import glob
import gzip
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import tempfile
import time

from workshop import commands, files, settings, setup, wine
from workshop.commands import StepFailed, say

INIT = os.path.join(settings.SCRIPTS, "x86-machine", "init")
# What the guest loads to mount its shares, after what they depend on.
MODULES = ("virtio_pci", "9pnet_virtio", "9p")
BOOT_LIMIT = 180
RUN_LIMIT = 2400
MACHINE_FAILURE = 125
MAKING = "making the emulated machine"


def machine_folder():
    """The machine's folder (vmlinuz, initrd.img, inputs.txt), made if need
    be from the packages the set-up recorded."""
    packages = setup.machine_packages()
    inputs = "".join(f"{package}={version} {digest}\n" for package, version, _, digest in packages) + \
        f"modules={' '.join(MODULES)}\n" + \
        "".join(f"{files.sha256(p)}  {os.path.basename(p)}\n" for p in (os.path.abspath(__file__), INIT))
    machine = os.path.join(os.path.realpath(settings.cache("x86-machine")),
                           hashlib.sha256(inputs.encode()).hexdigest()[:16])
    if not os.path.isfile(os.path.join(machine, "inputs.txt")):
        make_machine(machine, packages, inputs)
    return machine


def make_machine(machine, packages, inputs):
    """MACHINE from the recorded PACKAGES, unless another run made it while
    this one waited for the lock; other machines go."""
    cache = os.path.dirname(machine)
    with files.lock(cache, MAKING):
        if os.path.isfile(os.path.join(machine, "inputs.txt")):
            return
        kernel = next(package for package, *_ in packages if package != setup.BUSYBOX)
        say(f"{MAKING} in {machine} (Debian's {kernel} and {setup.BUSYBOX})")
        with files.in_place(machine, os.path.join(machine, "inputs.txt"), inputs) as partial, \
                tempfile.TemporaryDirectory(prefix=".unpacked.", dir=cache) as scratch:
            for package, _, path, digest in packages:
                unpack(path, digest, os.path.join(scratch, package))
            kernels = glob.glob(os.path.join(scratch, kernel, "boot", "vmlinuz-*"))
            trees = glob.glob(os.path.join(scratch, kernel, "lib", "modules", "*", "kernel"))
            if len(kernels) != 1 or len(trees) != 1:
                raise StepFailed(MAKING, f"{kernel} holds {len(kernels)} kernels and {len(trees)} module trees, "
                                 "not one of each")
            os.mkdir(partial)
            shutil.copyfile(kernels[0], os.path.join(partial, "vmlinuz"))
            with open(os.path.join(partial, "initrd.img"), "wb") as f:
                f.write(initramfs(os.path.join(scratch, setup.BUSYBOX, "bin", "busybox"), modules(trees[0])))
        for entry in os.listdir(cache):   # only the current machine is kept
            if entry not in (os.path.basename(machine), files.LOCK_FILE):
                files.remove(os.path.join(cache, entry))


def unpack(path, digest, folder):
    """The package PATH unpacked into FOLDER, once it is what the set-up fetched."""
    try:
        found = files.sha256(path)
    except FileNotFoundError:
        raise StepFailed(MAKING, f"{path}, which the set-up fetched, is gone: run scripts/setup.sh") from None
    if found != digest:
        raise StepFailed(MAKING, f"{path} has changed since the set-up fetched it (SHA-256 {found}, not "
                                 f"{digest}): run scripts/setup.sh")
    commands.run(MAKING, ["dpkg-deb", "-x", path, folder])


def modules(tree):
    """[(NAME, BYTES)] of MODULES, each after those it depends on (the
    depends= of its .modinfo section), each once."""
    found = {}
    for folder, _, names in os.walk(tree):
        for name in names:
            if name.endswith(".ko"):
                found.setdefault(name[:-3].replace("-", "_"), os.path.join(folder, name))
    loaded = {}

    def add(name, chain):
        if name in chain:
            raise StepFailed(MAKING, f"the modules depend on each other in a circle: {' '.join(chain + [name])}")
        if name not in found:
            raise StepFailed(MAKING, f"the kernel package has no module {name}")
        with open(found[name], "rb") as f:
            data = f.read()
        depends = re.search(rb"\0depends=([^\0]*)\0", data)
        for dependency in filter(None, (depends.group(1).decode() if depends else "").split(",")):
            if dependency.replace("-", "_") not in loaded:
                add(dependency.replace("-", "_"), chain + [name])
        loaded[name] = data
    for name in MODULES:
        if name not in loaded:
            add(name, [])
    return list(loaded.items())


def initramfs(busybox, modules_in_order):
    """The guest's initramfs: a gzipped "newc" cpio archive, owned by root,
    dated 0."""
    with open(busybox, "rb") as f, open(INIT, "rb") as g:
        entries = [(name, 0o040755, b"") for name in ("bin", "dev", "mnt", "modules", "proc", "sys")]
        entries += [("bin/busybox", 0o100755, f.read()), ("init", 0o100755, g.read())]
    entries += [(f"modules/{name}.ko", 0o100644, data) for name, data in modules_in_order]
    entries += [("modules/load-order", 0o100644, "".join(f"{name}\n" for name, _ in modules_in_order).encode()),
                ("TRAILER!!!", 0, b"")]
    out = bytearray()
    for number, (name, mode, data) in enumerate(entries, 1):
        encoded = name.encode() + b"\0"
        fields = (number, mode, 0, 0, 2 if mode & 0o040000 else 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0)
        out += b"070701" + "".join(f"{field:08x}" for field in fields).encode() + encoded
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return gzip.compress(bytes(out), compresslevel=9, mtime=0)


class MachineFailed(Exception):
    """A failure of the machine itself, not of the command."""


def job_script(command, in_memory):
    """The guest's job.sh: the command in the current folder, with memory at
    the IN_MEMORY folders and the caches where this host keeps them."""
    here = shlex.quote(os.getcwd())
    return "\n".join([
        "#!/bin/bash",
        "export HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        f"export XDG_CACHE_HOME={shlex.quote(os.path.dirname(settings.cache()))}",
        f"export WINEDEBUG={shlex.quote(settings.WINEDEBUG)} WINEDLLOVERRIDES={shlex.quote(settings.WINEDLLOVERRIDES)}",
        *(f"mkdir -p {shlex.quote(f)} && mount -t tmpfs -o mode=0755 tmpfs {shlex.quote(f)}" for f in in_memory),
        f"cd {here} || {{ echo no folder {here} in the emulated machine >/run/job/machine-failure; exit 125; }}",
        "exec -- " + " ".join(shlex.quote(word) for word in command), ""])


def qemu_command(machine, job, processors, memory, wine_cache):
    # TCG by default: a /dev/kvm that opens is no promise that KVM runs a
    # guest (nested on a virtual host, it can hang before the kernel prints
    # a line); each processor is a thread of QEMU's multi-threaded TCG.
    # -smap: QEMU 7.2's TCG reads the stack of a return to 32-bit code as the
    # kernel, which SMAP forbids, and every 32-bit process crashed the guest.
    # -la57: four levels of page tables, not five: TCG walks them in software
    # on every miss of its TLB, which each context switch empties. The kernel
    # neither clears pages twice nor gathers huge pages, both costly emulated;
    # and with norandmaps each process's libraries lie where TCG translated
    # them before, not anew for every Wine process.
    return ["qemu-system-x86_64", "-accel", settings.MACHINE_ACCEL, "-cpu", "max,-smap,-la57",
            "-smp", str(processors), "-m", str(memory),
            "-kernel", os.path.join(machine, "vmlinuz"), "-initrd", os.path.join(machine, "initrd.img"),
            "-append", "console=ttyS1 panic=-1 init_on_alloc=0 init_on_free=0 transparent_hugepage=never norandmaps",
            "-display", "none", "-monitor", "none", "-serial", "stdio",
            "-serial", f"file:{os.path.join(job, 'kernel.log')}", "-nic", "none", "-no-reboot",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
            "-virtfs", f"local,path={os.path.realpath(settings.ROOT)},mount_tag=project,security_model=passthrough,"
                       "multidevs=remap",
            "-virtfs", f"local,path={job},mount_tag=job,security_model=passthrough",
            "-virtfs", f"local,path={wine_cache},mount_tag=wineprefixes,security_model=passthrough"]


def watch(process, job, limit, host_busy):
    """Watches the machine until it stops: its boot, the host-busy file and
    the limits of the clock. How long the boot took, or None."""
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
    if booted is None and not os.path.exists(os.path.join(job, "booted")):
        raise MachineFailed(f"the emulated machine did not boot (QEMU ended first: {last_line(job, 'qemu.log')})")
    if process.returncode != 0:
        raise MachineFailed(f"QEMU ended with exit code {process.returncode}: {last_line(job, 'qemu.log')}")
    failure = files.read_text(os.path.join(job, "machine-failure"), "").strip()
    if failure:
        raise MachineFailed(failure)
    status = files.read_text(os.path.join(job, "status"), "").strip()
    if not status.isdigit():
        raise MachineFailed("the emulated machine stopped before the command ended")
    return booted, int(status)


def last_line(job, name):
    return (files.read_text(os.path.join(job, name), "").splitlines() or ["no message"])[-1]


def run_in_machine(command, processors, memory, limit=RUN_LIMIT, host_busy=None, in_memory=(), report=None):
    """COMMAND's exit code in a machine of PROCESSORS and MEMORY (MiB), or
    125 after one line that says how the machine itself failed."""
    try:
        if not shutil.which("qemu-system-x86_64"):
            raise StepFailed(MAKING, "QEMU is not installed: run scripts/setup.sh")
        machine = machine_folder()
        wine_cache = os.path.realpath(settings.cache("wine-prefixes"))
        os.makedirs(wine_cache, exist_ok=True)
    except (StepFailed, OSError) as failure:
        say(f"could not make the emulated machine: {failure}")
        return MACHINE_FAILURE
    with files.lock(wine_cache, "runs the emulated machine, whose Wine makes or takes its template here",
                    wine.template_lock("wow64")), tempfile.TemporaryDirectory(prefix="relauncher-x86-machine.") as job:
        shared = {"job.sh": job_script(command, in_memory), "project": os.path.realpath(settings.ROOT),
                  "wine-prefix-cache": wine_cache, **({"host-busy": ""} if host_busy and os.path.exists(host_busy)
                                                     else {})}
        for name, text in shared.items():
            files.write_text(os.path.join(job, name), text)
        # QEMU ends with this process, should it die without ending QEMU.
        process = commands.start(MAKING, qemu_command(machine, job, processors, memory, wine_cache),
                                 log=os.path.join(job, "qemu.log"), stdout=None,
                                 preexec_fn=lambda: ctypes.CDLL(None).prctl(1, signal.SIGTERM))
        try:
            booted, status = watch(process, job, limit, host_busy)
        except MachineFailed as failure:
            commands.end(process)
            logs = {log: tempfile.mkstemp(prefix=f"relauncher-x86-machine-{log}.", suffix=".log")[1]
                    for log in ("kernel", "qemu")}
            for log, kept in logs.items():
                files.write_text(kept, files.read_text(os.path.join(job, f"{log}.log"), "(none written)\n"))
            say(f"{failure} (the kernel's messages: {logs['kernel']}; QEMU's: {logs['qemu']})")
            return MACHINE_FAILURE
        finally:
            commands.end(process)
    if report:
        files.write_text(report, json.dumps({"booted_in": booted}) + "\n")
    if status == MACHINE_FAILURE:
        say("the command itself ended with exit code 125 (reported as 1: 125 is the machine's own failure)")
        return 1
    return status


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
