"""The figures of docs/benchmarks.md: relaunch latency, the cost of one
probe as the processes grow, CPU time while waiting, under Wine in prefixes
of its own (build/wine-bench), touching only the processes it started; and
the sizes of the programs the release ships.

  scripts/bench.sh [runs] [wait-seconds] [most-processes]
"""

import argparse
import contextlib
import os
import shutil
import tempfile
import time

from workshop import commands, settings, setup, trees, wine
from workshop.commands import StepFailed, say

TARGETS = ("Relauncher", "RelauncherCheck", "test_launcher", "relaunch_bench")
# How long the tool may take to open the new launcher and end once the old
# one has ended; and a program of this run, to end once told to.
TOOL_END_LIMIT, END_LIMIT = 15, 60
# Lets both programs finish starting before the CPU time is counted.
SETTLE_SECONDS = 1


def cpu_ticks(pid):
    """The process's user and system time, in clock ticks: fields 14 and 15
    of its stat, counted after the name, which may hold spaces and brackets."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError as error:
        raise StepFailed("measuring CPU time", f"cannot read the times of process {pid}: {error.strerror}") from None
    return int(fields[11]) + int(fields[12])


def cpu_while_waiting(start, bin_dir, wait_seconds, prefix):
    """The tool's CPU time, and its wineserver's, while it waits for a
    launcher that runs on; then the launcher ends, and the tool must open
    the new one and end."""
    step = "measuring CPU time"
    with tempfile.TemporaryDirectory(prefix="relauncher-cpu.") as package, contextlib.ExitStack() as started:
        os.makedirs(os.path.join(package, "App", "tool"))
        shutil.copy(os.path.join(bin_dir, "test_launcher.exe"), os.path.join(package, "Tarnquill.exe"))
        tool_path = os.path.join(package, "App", "tool", "Relauncher.exe")
        shutil.copy(os.path.join(bin_dir, "Relauncher.exe"), tool_path)
        launcher = start(step, [os.path.join(package, "Tarnquill.exe"), "--hold"])
        started.callback(commands.end, launcher, END_LIMIT)
        tool = start(step, [tool_path, "--cpu-bench"])
        started.callback(commands.end, tool, END_LIMIT)
        server = wine.server_pid(prefix)
        if server is None:
            raise StepFailed(step, f"no wineserver runs for {prefix}")
        time.sleep(SETTLE_SECONDS)
        before = cpu_ticks(tool.pid), cpu_ticks(server)
        time.sleep(wait_seconds)
        ms = [1000 * (cpu_ticks(pid) - was) / os.sysconf("SC_CLK_TCK") for pid, was in zip((tool.pid, server), before)]
        # A figure of a tool that is not waiting any more means nothing.
        for name, process in (("the launcher", launcher), ("the tool", tool)):
            if process.poll() is not None:
                raise StepFailed(step, f"{name} ended (exit code {process.returncode}) while the tool should "
                                 "have been waiting")
        print(f"tool: {ms[0]:.0f} ms CPU in {wait_seconds} s ({ms[0] / 10 / wait_seconds:.3f}% of one core); "
              f"wineserver, which takes the snapshots: {ms[1]:.0f} ms", flush=True)
        commands.end(launcher, END_LIMIT)
        code = commands.finished(step, tool, TOOL_END_LIMIT)
        if code != 0:
            raise StepFailed(step, f"the tool ended with exit code {code} after the launcher ended")


def measure(arch, runs, wait_seconds, most_processes, prefixes=os.path.join(settings.BUILD, "wine-bench")):
    """The figures of the built programs of ARCH, in slot 1 of PREFIXES.
    Wine's loader becomes each Windows program in the same process."""
    bin_dir = os.path.join(trees.tree(trees.PROCESSORS[arch]), "bin")
    try:
        prefix = wine.slot(prefixes, arch, 1)
        env = wine.environment(prefix, arch, TZ=wine.FIRST_ZONE)

        def start(step, program):
            return commands.start(step, wine.fixed_addresses([wine.LOADERS[arch], *program]), env=env)
        bench = os.path.join(bin_dir, "relaunch_bench.exe")
        for title, what, argument in (("relaunch latency", "latency", runs),
                                      ("cost of one probe", "probe-cost", most_processes)):
            print(f"== {arch}: {title}", flush=True)
            commands.run(f"measuring the {title}", wine.fixed_addresses([wine.LOADERS[arch], bench, what, argument]),
                         env=env, show=True)
        print(f"== {arch}: CPU time while waiting {wait_seconds} s for a running launcher", flush=True)
        cpu_while_waiting(start, bin_dir, wait_seconds, prefix)
    finally:
        wine.end_servers(prefixes)


def program_sizes():
    print("== the programs the release ships", flush=True)
    for arch, preset in trees.PROCESSORS.items():
        for program in ("Relauncher", "RelauncherCheck"):
            size = os.path.getsize(os.path.join(trees.tree(preset), "bin", program + ".exe"))
            print(f"{arch}/{program}.exe: {size} bytes ({size // 1024} KiB), statically linked, stripped", flush=True)


def entry(argv):
    parser = argparse.ArgumentParser(prog="bench.sh", description="The figures of Relauncher.exe under Wine.")
    for name, default, what in (("runs", 20, "relaunches to time"),
                                ("wait_seconds", 30, "seconds of waiting to take the CPU time of"),
                                ("most_processes", 200, "the most other processes a probe sees")):
        parser.add_argument(name, nargs="?", type=int, default=default, help=f"{what} (default {default})")
    given = parser.parse_args(argv)
    if min(given.runs, given.wait_seconds, given.most_processes) < 1:
        parser.error("every figure must be a positive whole number")
    setup.require("tests")
    arches = ["x86", "x64"] if wine.wine32_runs() else ["x64"]
    if arches == ["x64"]:
        say(f"measuring the 64-bit program only: 32-bit programs cannot run on this host ({wine.missing_reason()})")
    for preset in trees.PROCESSORS.values():
        trees.build(preset, TARGETS, show=False)
    for arch in arches:
        measure(arch, given.runs, given.wait_seconds, given.most_processes)
    program_sizes()
    return 0


if __name__ == "__main__":
    commands.main(entry, "bench")
