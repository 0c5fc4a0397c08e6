#!/usr/bin/python3
"""A run of the emulated machine holds, on this host, the lock of the WoW64
templates in the shared prefix cache for as long as the machine runs: the
guest's Wine makes or takes its template there, and a lock the guest takes
over QEMU's 9p share excludes nobody outside it (QEMU grants it without
taking it on the host).

QEMU is played by a stand-in first on PATH, which notes whether the lock is
held while it runs (util-linux's flock -n) and ends at once, as a machine
that does not boot. The test holds a lock of the cache itself:
- the WoW64 templates' lock: the run waits for it, naming the holder, and
  starts QEMU only once the test lets go, then holds it while QEMU runs;
- the 64-bit-only templates' lock (what the host's own suites take where
  the machine runs the 32-bit ones): the run does not wait for it.

  machine_holds_the_template_lock_for_its_guest.py
      (CTest: scripts.machine_holds_the_template_lock_for_its_guest)
"""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.fixtures import cache_with_the_set_up, write_program
from workshop import commands, files, settings, wine

MACHINE = [settings.PYTHON, "-m", "workshop.machine", "run", "--limit", "120", "true"]
# A run that takes longer than this has hung: the machine is made from the
# recorded packages in seconds, and the stand-in ends at once.
LIMIT = 300
WAITING = "waiting for another run that holds"

STAND_IN_QEMU = """#!/bin/sh
if flock -n "$LOCKED" true; then echo free >>"$SEEN"; else echo held >>"$SEEN"; fi
exit 1
"""


class GuestLockTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-guest-lock.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        folder = os.path.join(self.work, "bin")
        write_program(os.path.join(folder, "qemu-system-x86_64"), STAND_IN_QEMU)
        env = cache_with_the_set_up(os.path.join(self.work, "cache"))
        self.cache = os.path.join(self.work, "cache", "relauncher", "wine-prefixes")
        os.makedirs(self.cache)
        self.seen = os.path.join(self.work, "seen")
        self.env = dict(env, PATH=folder + os.pathsep + os.environ["PATH"], SEEN=self.seen,
                        LOCKED=os.path.join(self.cache, wine.template_lock("wow64")),
                        # The logs a machine that did not boot keeps.
                        TMPDIR=self.work)

    def start_run(self):
        self.errors = os.path.join(self.work, "run.err")
        with open(self.errors, "w", encoding="utf-8") as errors:
            run = subprocess.Popen(MACHINE, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=errors, start_new_session=True)
        self.addCleanup(commands.end, run)
        return run

    def said(self):
        with open(self.errors, encoding="utf-8") as f:
            return f.read()

    def seen_by_qemu(self):
        with open(self.seen, encoding="utf-8") as f:
            return f.read().split()

    def test_which_lock_of_the_cache_the_run_waits_for(self):
        # (the lock the test holds, whether the run waits for it)
        for held, waits in ((wine.template_lock("wow64"), True), (wine.template_lock("win64"), False)):
            with self.subTest(held=held):
                files.remove(self.seen)
                with open(os.path.join(self.cache, held), "w", encoding="utf-8") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    lock.write("process 1, the test\n")
                    lock.flush()
                    run = self.start_run()
                    if waits:
                        self.assertTrue(commands.wait_until(lambda: WAITING in self.said() or run.poll() is not None,
                                                         LIMIT), f"no sign within {LIMIT} s of the run")
                        self.assertIn(f"{WAITING} {self.cache} (process 1, the test)", self.said())
                        self.assertFalse(os.path.exists(self.seen), "QEMU started while the test held the lock")
                    else:
                        self.assertTrue(commands.wait_until(lambda: os.path.exists(self.seen) or run.poll() is not None,
                                                         LIMIT), f"no sign within {LIMIT} s of the run")
                        self.assertTrue(os.path.exists(self.seen), "QEMU did not start while the test held "
                                        f"{held}:\n{self.said()}")
                        self.assertNotIn(WAITING, self.said())
                run.wait(LIMIT)
                # The stand-in ends as a machine that does not boot: 125.
                self.assertEqual(run.returncode, 125, self.said())
                self.assertEqual(self.seen_by_qemu(), ["held"], "the run did not hold the WoW64 templates' lock while "
                                 "QEMU ran")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result.wasSuccessful() else 1)
