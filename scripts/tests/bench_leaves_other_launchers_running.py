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
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "bench_leaves_other_launchers_running"
# Generous bounds: a busy host, or a first run that makes its prefixes.
START_LIMIT = 60
BENCH_LIMIT = 900
END_LIMIT = 60
# What a short benchmark (2 runs, 2 s of waiting, up to 10 processes) prints.
FIGURES = (
    r"^relaunch latency over 2 runs: median [\d.]+ ms",
    r"^one probe with +10 other processes: median +[\d.]+ ms",
    r"^tool: \d+ ms CPU in 2 s \([\d.]+% of one core\); wineserver, which takes the snapshots: \d+ ms$",
    r"^Relauncher\.exe: \d+ bytes",
)


class Failed(Exception):
    pass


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
    other = subprocess.Popen([os.path.join(ROOT, "scripts", "wine-run"), arch, os.path.join(package, "Tarnquill.exe"),
                              "--hold"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + START_LIMIT
    while other.poll() is None and "Tarnquill.exe" not in command_line(other.pid):
        if time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if other.poll() is not None or "Tarnquill.exe" not in command_line(other.pid):
        raise Failed(f"the other package's launcher did not start (exit code {other.poll()})")
    return other


def run_bench():
    """A short benchmark, as a contributor starts it: the test run's choice
    of prefixes, which CTest hands down, is not the benchmark's. Its output."""
    env = {k: v for k, v in os.environ.items() if k != "RELAUNCHER_WINE_PREFIXES"}
    bench = subprocess.Popen([os.path.join(ROOT, "scripts", "bench.sh"), "2", "2", "10"], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, errors="replace")
    try:
        said, _ = bench.communicate(timeout=BENCH_LIMIT)
    except subprocess.TimeoutExpired:
        # Told to end, it ends what it started.
        bench.terminate()
        said, _ = bench.communicate(timeout=END_LIMIT)
        raise Failed(f"the benchmark did not end within {BENCH_LIMIT} s: {said[-2000:]}") from None
    if bench.returncode != 0:
        raise Failed(f"the benchmark failed (exit code {bench.returncode}): {said[-2000:]}")
    return said


def check(arch, launcher):
    work = tempfile.mkdtemp(prefix="relauncher-bench-test.")
    other = None
    try:
        other = start_other(arch, launcher, work)
        said = run_bench()
        for figure in FIGURES:
            if not re.search(figure, said, re.M):
                raise Failed(f"the benchmark printed no line that matches '{figure}': {said}")
        if other.poll() is not None:
            raise Failed(f"the benchmark ended the other package's launcher (exit code {other.returncode})")
        if "--hold" not in command_line(other.pid):
            raise Failed(f"process {other.pid} is no longer the other package's launcher")
        return other.pid
    finally:
        if other and other.poll() is None:
            other.terminate()
            try:
                other.wait(END_LIMIT)
            except subprocess.TimeoutExpired:
                other.kill()
                other.wait()
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    if len(argv) != 2 or argv[0] not in ("x86", "x64"):
        print(f"usage: {NAME}.py x86|x64 LAUNCHER", file=sys.stderr)
        return 64
    try:
        pid = check(*argv)
    except Failed as failure:
        print(f"{NAME}: {failure}", file=sys.stderr)
        return 1
    print(f"{NAME}: the benchmark ran and the other package's launcher (process {pid}) still runs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
