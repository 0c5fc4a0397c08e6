#!/usr/bin/python3
"""Two runs that need the emulated machine at once, with a cache that holds
only an older machine: both get the same machine, it is made once, and the
older one goes.

The test holds the cache's lock itself until both runs wait for it, so that
they meet at the lock every time, however the host's load delays either.
The kernel and busybox come from what the set-up fetched: no network.

  machine_image_is_made_once.py     (CTest: scripts.machine_image_is_made_once)
"""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.fixtures import cache_with_the_set_up
from workshop import commands, files, settings

MACHINE = [settings.PYTHON, "-m", "workshop.machine"]
# A run that takes longer than this has hung, not failed.
RUN_LIMIT = 500
WAITING = "waiting for another run that holds"
MAKING = "making the emulated machine"


class MachineImageTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-image-test.")
        self.env = cache_with_the_set_up(os.path.join(self.work, "cache"))
        self.cache = os.path.join(self.work, "cache", "relauncher", "x86-machine")
        self.runs = []

    def tearDown(self):
        for process, _ in self.runs:
            if process.poll() is None:
                process.kill()
            process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, name):
        err = os.path.join(self.work, f"{name}.err")
        with open(os.path.join(self.work, f"{name}.out"), "w") as out, open(err, "w") as errors:
            process = subprocess.Popen(MACHINE + ["make"], env=self.env, stdout=out, stderr=errors,
                                       stdin=subprocess.DEVNULL)
        self.runs.append((process, name))
        return err

    def read(self, name):
        with open(os.path.join(self.work, name), encoding="utf-8") as f:
            return f.read()

    def test_two_runs_at_once_make_it_once_and_keep_only_it(self):
        # What an older machine and a run killed while making one leave.
        for old in ("0123456789abcdef", "unpacked.x1y2z3"):
            os.makedirs(os.path.join(self.cache, old))
            with open(os.path.join(self.cache, old, "inputs.txt"), "w") as f:
                f.write("older inputs\n")

        with open(os.path.join(self.cache, files.LOCK_FILE), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            held.write("the test\n")
            held.flush()
            errors = [self.start(name) for name in ("a", "b")]

            def both_wait():
                for err in errors:
                    with open(err, encoding="utf-8") as f:
                        if WAITING not in f.read():
                            for process, name in self.runs:
                                self.assertIsNone(process.poll(), f"run {name} ended before it waited: "
                                                  + self.read(f"{name}.err"))
                            return False
                return True
            self.assertTrue(commands.wait_until(both_wait, RUN_LIMIT), f"no sign within {RUN_LIMIT} s that both runs "
                            "wait for the cache's lock")

        for process, name in self.runs:
            process.wait(timeout=RUN_LIMIT)
            self.assertEqual(process.returncode, 0, f"run {name} failed: " + self.read(f"{name}.err"))
        errors = self.read("a.err") + self.read("b.err")
        self.assertEqual(errors.count(MAKING), 1, "not made once:\n" + errors)
        self.assertEqual(errors.count(WAITING), 2, "the runs did not both wait for the lock's holder:\n" + errors)
        self.assertIn("(the test)", errors, "a waiting run does not name the lock's holder")

        machine = self.read("a.out").strip()
        self.assertEqual(self.read("b.out").strip(), machine, "the runs name different machines")
        for name in ("vmlinuz", "initrd.img", "inputs.txt"):
            path = os.path.join(machine, name)
            self.assertTrue(os.path.isfile(path) and os.path.getsize(path) > 0, f"the machine has no {name}")
        self.assertEqual(sorted(os.listdir(self.cache)), sorted([os.path.basename(machine), files.LOCK_FILE]),
                         "the cache holds more than the machine and its lock")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result.wasSuccessful() else 1)
