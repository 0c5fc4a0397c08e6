"""scripts/bench.sh beside another package's launcher that holds on: the
benchmark runs (a short one) and ends, and the other launcher still runs
afterwards; the benchmark touched only what it started.

  bench_leaves_other_launchers_running.py x86|x64 LAUNCHER

LAUNCHER is the stand-in launcher (test_launcher.exe) of that build, run in
this test's slot of the tests' prefixes.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from workshop import steps

ROOT = steps.ROOT
NAME = "bench_leaves_other_launchers_running"
STEP = "running the benchmark beside another launcher"
# Generous bounds: a busy host, or a first run that makes its prefixes.
START_LIMIT = 60
BENCH_LIMIT = 900
END_LIMIT = 60
# What a short benchmark (2 runs, 2 s of waiting, up to 10 processes) prints.
FIGURES = (
    r"^relaunch latency over 2 runs: median [\d.]+ ms",
    r"^one probe with +10 other processes: median +[\d.]+ ms",
    r"^tool: \d+ ms CPU in 2 s \([\d.]+% of one core\); wineserver, which takes the snapshots: \d+ ms$",
    r"^x86/Relauncher\.exe: \d+ bytes",
    r"^x64/RelauncherCheck\.exe: \d+ bytes",
)


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def start_other(arch, launcher, work):
    """The other package's launcher, holding on, in this test's slot.
    Wine's loader becomes the Windows program in the same process: the
    process is it."""
    package = os.path.join(work, "Other")
    os.makedirs(os.path.join(package, "App", "tool"))
    shutil.copy(launcher, os.path.join(package, "Tarnquill.exe"))
    other = steps.start(STEP, [os.path.join(ROOT, "scripts", "wine-run"), arch, os.path.join(package, "Tarnquill.exe"),
                               "--hold"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    steps.wait_until(lambda: other.poll() is not None or "Tarnquill.exe" in command_line(other.pid), START_LIMIT)
    if other.poll() is not None or "Tarnquill.exe" not in command_line(other.pid):
        raise steps.StepFailed(STEP, f"the other package's launcher did not start (exit code {other.poll()})")
    return other


def run_bench():
    """A short benchmark, as a contributor starts it: the test run's choice
    of prefixes, which CTest hands down, is not the benchmark's. Its output."""
    env = {k: v for k, v in os.environ.items() if k != "RELAUNCHER_WINE_PREFIXES"}
    bench = steps.capture(STEP, [os.path.join(ROOT, "scripts", "bench.sh"), "2", "2", "10"], env=env,
                          limit=BENCH_LIMIT)
    said = bench.stdout + bench.stderr
    if bench.returncode != 0:
        raise steps.StepFailed(STEP, f"the benchmark failed (exit code {bench.returncode}): {said[-2000:]}")
    return said


def check_beside_another(arch, launcher):
    work = tempfile.mkdtemp(prefix="relauncher-bench-test.")
    other = None
    try:
        other = start_other(arch, launcher, work)
        said = run_bench()
        for figure in FIGURES:
            if not re.search(figure, said, re.M):
                raise steps.StepFailed(STEP, f"the benchmark printed no line that matches '{figure}': {said}")
        if other.poll() is not None:
            raise steps.StepFailed(STEP, f"the benchmark ended the other package's launcher (exit code {other.returncode})")
        if "--hold" not in command_line(other.pid):
            raise steps.StepFailed(STEP, f"process {other.pid} is no longer the other package's launcher")
        return other.pid
    finally:
        if other:
            steps.end(other, END_LIMIT)
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    if len(argv) != 2 or argv[0] not in ("x86", "x64"):
        print(f"usage: {NAME}.py x86|x64 LAUNCHER", file=sys.stderr)
        return 64
    try:
        pid = check_beside_another(*argv)
    except steps.StepFailed as failure:
        print(f"{NAME}: {failure}", file=sys.stderr)
        return 1
    print(f"{NAME}: the benchmark ran and the other package's launcher (process {pid}) still runs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
