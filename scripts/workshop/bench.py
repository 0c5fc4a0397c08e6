"""The figures of Relauncher.exe under Wine: relaunch latency, the cost of
one probe as the number of processes grows, CPU time while waiting; and the
sizes of the four programs the release ships, as built.

  python3 -m workshop.bench [runs] [wait-seconds] [most-processes]
                                     (scripts/bench.sh; defaults: 20 runs, 30 s, 200 processes)

Its Wine prefixes are its own (build/wine-bench, one slot), and it touches
only the processes it started, by their process groups: a benchmark beside
a test run, or beside another package's launcher, neither measures nor ends
theirs.
docs/benchmarks.md records its figures.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

from workshop import layout, presets, setup, steps, wine
from workshop.steps import ROOT, StepFailed, main, run, say

DEFAULTS = (20, 30, 200)
TARGETS = ("Relauncher", "test_launcher", "relaunch_bench")
# How long the tool may take to open the new launcher and end once the old
# one has ended; and a program of this run, to end once told to.
TOOL_END_LIMIT = 15
END_LIMIT = 60
# Lets both programs finish starting before the CPU time is counted.
SETTLE_SECONDS = 1


def cpu_ticks(pid):
    """The process's user and system time, in clock ticks."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            # Fields 14 and 15 (utime, stime), counted after the name, which
            # may hold spaces and parentheses.
            fields = f.read().rpartition(")")[2].split()
    except OSError as error:
        raise StepFailed("measuring CPU time", f"cannot read the times of process {pid}: {error.strerror}") from None
    return int(fields[11]) + int(fields[12])


def start_program(command):
    """A Windows program under Wine, its output nowhere. Wine's loader
    becomes the Windows program in the same process: the process is it."""
    return steps.start("measuring CPU time", command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def cpu_while_waiting(wine_start, bin_dir, wait_seconds, prefix):
    """The tool's CPU time, and its wineserver's, while it waits for a
    launcher that runs on; then the launcher ends and the tool must open
    the new one and end."""
    step = "measuring CPU time"
    package = tempfile.mkdtemp(prefix="relauncher-cpu.")
    launcher = tool = None
    try:
        os.makedirs(os.path.join(package, "App", "tool"))
        shutil.copy(os.path.join(bin_dir, "test_launcher.exe"), os.path.join(package, "Tarnquill.exe"))
        shutil.copy(os.path.join(bin_dir, "Relauncher.exe"), os.path.join(package, "App", "tool", "Relauncher.exe"))
        launcher = start_program([*wine_start, os.path.join(package, "Tarnquill.exe"), "--hold"])
        tool = start_program([*wine_start, os.path.join(package, "App", "tool", "Relauncher.exe"), "--cpu-bench"])
        server = wine.server_pid(prefix)
        if server is None:
            raise StepFailed(step, f"no wineserver runs for {prefix}")
        hz = os.sysconf("SC_CLK_TCK")
        time.sleep(SETTLE_SECONDS)
        tool_before, server_before = cpu_ticks(tool.pid), cpu_ticks(server)
        time.sleep(wait_seconds)
        tool_after, server_after = cpu_ticks(tool.pid), cpu_ticks(server)
        # A figure of a tool that is not waiting any more means nothing.
        for name, process in (("the launcher", launcher), ("the tool", tool)):
            if process.poll() is not None:
                raise StepFailed(step, f"{name} ended (exit code {process.returncode}) while the tool should "
                                 "have been waiting")
        t, s = tool_after - tool_before, server_after - server_before
        print(f"tool: {1000 * t / hz:.0f} ms CPU in {wait_seconds} s ({100 * t / hz / wait_seconds:.3f}% of one "
              f"core); wineserver, which takes the snapshots: {1000 * s / hz:.0f} ms", flush=True)
        # The old launcher ends; the tool then opens the new one (which
        # does not hold) and ends.
        steps.end(launcher, END_LIMIT)
        try:
            code = tool.wait(TOOL_END_LIMIT)
        except subprocess.TimeoutExpired:
            raise StepFailed(step, f"the tool did not end within {TOOL_END_LIMIT} s after the launcher ended") \
                from None
        if code != 0:
            raise StepFailed(step, f"the tool ended with exit code {code} after the launcher ended")
    finally:
        for process in (launcher, tool):
            if process:
                steps.end(process, END_LIMIT)
        shutil.rmtree(package, ignore_errors=True)


def program_sizes():
    """The size of each program the release ships, built now."""
    entries = layout.programs(layout.read(""))
    for preset, targets in layout.targets(entries).items():
        presets.build(preset, targets, quiet=True)
    for e in entries:
        size = os.path.getsize(layout.built_file(e))
        print(f"{e.name}: {size} bytes ({size // 1024} KiB), statically linked, stripped", flush=True)


def positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive whole number")
    return int(text)


def entry(argv):
    parser = argparse.ArgumentParser(prog="bench.sh", description="The figures of Relauncher.exe under Wine.")
    for name, default, what in (("runs", DEFAULTS[0], "relaunches to time"),
                                ("wait_seconds", DEFAULTS[1], "seconds of waiting to take the CPU time of"),
                                ("most_processes", DEFAULTS[2], "the most other processes a probe sees")):
        parser.add_argument(name, nargs="?", type=positive, default=default,
                            help=f"{what} (default {default})")
    arguments = parser.parse_args(argv)
    setup.require("tests")
    os.chdir(ROOT)
    os.environ.setdefault("RELAUNCHER_WINE_PREFIXES", os.path.join(ROOT, "build", "wine-bench"))
    # One slot is all it uses.
    os.environ.setdefault("RELAUNCHER_WINE_SLOTS", "1")
    wine.prepare_environment()
    preset, arch, why = wine.pick_build()
    say(f"measuring {why}")
    presets.build(preset, TARGETS, quiet=True)
    bin_dir = os.path.join(presets.tree(preset), "bin")
    bench = os.path.join(bin_dir, "relaunch_bench.exe")
    # What starts a Windows program of the build.
    wine_start = wine.at_fixed_addresses([wine.loader_for(arch)])
    with wine.hold_prefixes():
        wine.start_slots([arch])
        # Slot 1 of its own prefixes, whatever slot the caller's environment names.
        prefix = wine.select_slot(arch, 1)

        print("== relaunch latency", flush=True)
        run("measuring the relaunch latency", [*wine_start, bench, "latency", arguments.runs])

        print("== cost of one probe", flush=True)
        run("measuring the cost of one probe", [*wine_start, bench, "probe-cost", arguments.most_processes])

        print(f"== CPU time while waiting {arguments.wait_seconds} s for a running launcher", flush=True)
        cpu_while_waiting(wine_start, bin_dir, arguments.wait_seconds, prefix)

    print("== the programs the release ships", flush=True)
    program_sizes()
    return 0


if __name__ == "__main__":
    main(entry, "bench")
