"""The benchmark beside another package's launcher that holds on: the
benchmark runs (a short one, of the built 64-bit programs, in prefixes of
its own) and ends, and the other launcher still runs afterwards; the
benchmark touched only what it started.

  bench_leaves_other_launchers_running.py LAUNCHER WINE-RUN...
      (CTest: scripts.bench_leaves_other_launchers_running, in the x64 tree)

LAUNCHER is the 64-bit stand-in launcher (test_launcher.exe), run by
WINE-RUN, the tree's command for a Windows program, in this test's slot of
the tests' prefixes.
"""

import contextlib
import io
import os
import re
import shutil
import sys
import tempfile
import unittest

from workshop import bench, commands

LAUNCHER, WINE_RUN = sys.argv[1], sys.argv[2:]
# Generous bounds: a busy host, or a first run that makes its prefixes.
START_LIMIT = 60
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


class BenchBesideAnotherLauncher(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-bench-test.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def start_other(self):
        """The other package's launcher, holding on, in this test's slot.
        Wine's loader becomes the Windows program in the same process."""
        package = os.path.join(self.work, "Other")
        os.makedirs(os.path.join(package, "App", "tool"))
        shutil.copy(LAUNCHER, os.path.join(package, "Tarnquill.exe"))
        other = commands.start("starting another package's launcher",
                               [*WINE_RUN, os.path.join(package, "Tarnquill.exe"), "--hold"])
        self.addCleanup(commands.end, other, END_LIMIT)
        commands.wait_until(lambda: other.poll() is not None or "Tarnquill.exe" in command_line(other.pid),
                            START_LIMIT)
        self.assertIn("Tarnquill.exe", command_line(other.pid),
                      f"the other package's launcher did not start (exit code {other.poll()})")
        return other

    def test_the_benchmark_leaves_another_packages_launcher_running(self):
        other = self.start_other()
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            bench.measure("x64", 2, 2, 10, os.path.join(self.work, "prefixes"))
            bench.program_sizes()
        for figure in FIGURES:
            self.assertRegex(said.getvalue(), re.compile(figure, re.M))
        self.assertIsNone(other.poll(), "the benchmark ended the other package's launcher")
        self.assertIn("--hold", command_line(other.pid), f"process {other.pid} is no longer the other launcher")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
