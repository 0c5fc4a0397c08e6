#!/usr/bin/python3
"""scripts/test.sh told to end (SIGTERM, as a time-out or a supervisor sends
it to the one process it started) ends what it started with it: CTest and
the tests CTest runs, not CTest alone.

On a small project with this tree's scripts (small_project.py) whose one
host test waits a long time: once that test runs, test.sh alone is told to
end. It must end, and so must every process of the run, the waiting test
among them, within a generous bound.

  test_sh_told_to_end_leaves_nothing_running.py     (CTest: scripts.test_sh_told_to_end_leaves_nothing_running)
"""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from tests import small_project
from workshop import commands

# The waiting test's own command (sleep, as CTest finds it on PATH, and a
# time no other process waits).
WAITS = "sleep 86399.5"
BOUND = 120


def processes_with(command):
    """The ids of the processes that run COMMAND, its program by any path."""
    program, *arguments = command.split()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().decode("utf-8", "replace").split("\0")[:-1]
        except OSError:
            continue
        if words and os.path.basename(words[0]) == program and words[1:] == arguments:
            found.append(int(pid))
    return found


def wait_for(what, check):
    if not commands.wait_until(check, BOUND):
        raise AssertionError(f"not within {BOUND} s: {what}")


class ToldToEnd(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="relauncher-test-sh-ends.")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        small_project.make(self.root, [f"add_test(NAME host.waits COMMAND {WAITS})"])
        self.addCleanup(self.end_leftovers)

    def end_leftovers(self):
        for pid in processes_with(WAITS):
            os.kill(pid, signal.SIGKILL)

    def test_what_the_run_started_ends_with_it(self):
        run = subprocess.Popen(small_project.test_sh_command(self.root, "-R", r"^host\.waits$"),
                               env=small_project.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(commands.end, run)
        wait_for("the waiting test runs", lambda: processes_with(WAITS))
        run.send_signal(signal.SIGTERM)
        wait_for("test.sh ends", lambda: run.poll() is not None)
        wait_for(f"no process of the run is left ({WAITS} still runs)", lambda: not processes_with(WAITS))


if __name__ == "__main__":
    unittest.main(verbosity=2)
