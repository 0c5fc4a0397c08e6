#!/usr/bin/python3
"""A cached step whose command fails keeps nothing: the next run makes it afresh.

For each step whose result outlives a run (the emulated machine, the Wine
prefix template, a slot copied from it, a slot's boot), one of its commands
is made to fail. The run must fail with a line that names the step, leave no
entry and no stamp in the cache, and the next run, without the failure, must
make the entry and pass.

The failures are injected without touching the tree: a failing program
first on PATH (modinfo, for the machine's modules; tar, which keeps the
template in the cache), or, for the slots, a run of workshop.wine whose copy
of the template fails once it has copied everything, or whose slots' boot
fails. Each case works in folders of its own.

  failed_cache_steps_leave_nothing_behind.py [machine|template|slot|slot_boot]...
      (CTest: scripts.failed_cache_steps_leave_nothing_behind, in the host
       tree for the machine and the x64 tree for Wine's steps)
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

from workshop import steps

# A run that takes longer than this has hung, not failed.
RUN_LIMIT = 900


def run_limited(command, env):
    return steps.capture("running a cached step", command, env=env, limit=RUN_LIMIT)


def failing_program(folder, name):
    """An executable NAME in FOLDER that fails the way a broken tool would."""
    steps.write_program(os.path.join(folder, name), "#!/bin/sh\necho \"$0: injected failure\" >&2\nexit 1\n")


def failing_tar(folder):
    """A tar in FOLDER that writes the start of the archive it was asked
    for (--file), then fails, as one would on a full disk."""
    steps.write_program(os.path.join(folder, "tar"),
                        "#!/usr/bin/python3\nimport sys\n"
                        "if '--file' in sys.argv:\n"
                        "    with open(sys.argv[sys.argv.index('--file') + 1], 'w') as f:\n"
                        "        f.write('the start of an archive')\n"
                        "sys.exit('tar: injected failure')\n")


WINE = [sys.executable, "-m", "workshop.wine", "start", "x64"]
# workshop.wine whose copy of the template into a slot fails after it has
# copied everything, as a full disk would at the last file.
SLOT_COPY_FAILS = [sys.executable, "-c", """
import errno
from workshop import steps, wine
copy = wine.copy_template
def failing(source, target):
    copy(source, target)
    raise OSError(errno.ENOSPC, "injected failure")
wine.copy_template = failing
steps.main(wine.entry, "wine.py")
""", "start", "x64"]
# workshop.wine whose slots' boot fails, as a wineboot cut short would, both
# times (side by side, then alone); the template's own boot is left alone.
SLOT_BOOT_FAILS = [sys.executable, "-c", """
import subprocess
from workshop import steps, wine
wine.boot_slot = lambda path: subprocess.Popen(["false"])
real = wine.wine_command
def failing_boot(step, command, prefix_path, log):
    if command[-1:] != ["wineboot"]:
        return real(step, command, prefix_path, log)
    with open(log, "a") as f:
        f.write("injected failure\\n")
    return 1
wine.wine_command = failing_boot
steps.main(wine.entry, "wine.py")
""", "start", "x64"]


def failed_lines(stderr):
    return [line for line in stderr.splitlines() if "FAILED" in line]


class FailedCacheStepsTest(unittest.TestCase):
    # A prefix cache that holds a template, kept by the first case that made
    # one: the slots' cases start from it, as a run with a kept template
    # does, instead of booting a template of their own.
    kept_cache = None

    @classmethod
    def tearDownClass(cls):
        if cls.kept_cache:
            shutil.rmtree(os.path.dirname(cls.kept_cache), ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-failed-step-")
        self.env = dict(os.environ)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def keep_cache(self, cache):
        if FailedCacheStepsTest.kept_cache is None:
            FailedCacheStepsTest.kept_cache = os.path.join(tempfile.mkdtemp(prefix="relauncher-kept-cache-"),
                                                           "prefix-cache")
            shutil.copytree(cache, FailedCacheStepsTest.kept_cache)

    def cache_with_a_template(self):
        """The case's prefix cache, holding the kept template (made here
        where no case has made one yet)."""
        prefixes, cache = self.prefix_env()
        if FailedCacheStepsTest.kept_cache is None:
            made = run_limited([sys.executable, "-m", "workshop.wine", "template"],
                               dict(self.env, RELAUNCHER_WINE_PREFIXES=os.path.join(self.work, "maker")))
            self.assertEqual(made.returncode, 0, made.stderr)
            self.keep_cache(cache)
        else:
            shutil.copytree(FailedCacheStepsTest.kept_cache, cache)
        return prefixes

    def entries(self, folder):
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_machine(self):
        cache = os.path.join(self.work, "machine-cache")
        self.env["RELAUNCHER_X86_MACHINE_CACHE"] = cache
        bad = dict(self.env, PATH=os.path.join(self.work, "bin") + os.pathsep + self.env["PATH"])
        failing_program(os.path.join(self.work, "bin"), "modinfo")
        make = steps.WORKSHOP + ["workshop.machine", "make"]

        failed = run_limited(make, bad)
        self.assertNotEqual(failed.returncode, 0, "the run with a failing modinfo passed:\n" + failed.stderr)
        failures = [line for line in failed.stderr.splitlines() if "FAILED" in line]
        self.assertEqual(len(failures), 1, "not one line says what failed:\n" + failed.stderr)
        self.assertIn("FAILED: making the emulated machine: ", failures[0])
        self.assertIn("injected failure", failures[0])
        # The lock file may stay; no machine, no stamp, no half-made folder.
        self.assertEqual([e for e in self.entries(cache) if e != steps.LOCK_FILE], [],
                         "the failed run left entries")

        made = run_limited(make, self.env)
        self.assertEqual(made.returncode, 0, made.stderr)
        machine = made.stdout.strip()
        self.assertEqual([e for e in self.entries(cache) if e != steps.LOCK_FILE], [os.path.basename(machine)])
        for name in ("vmlinuz", "initrd.img", "inputs.txt"):
            self.assertTrue(os.path.getsize(os.path.join(machine, name)) > 0, name)

    def prefix_env(self):
        self.env.update(RELAUNCHER_WINE_PREFIXES=os.path.join(self.work, "prefixes"),
                        RELAUNCHER_WINE_PREFIX_CACHE=os.path.join(self.work, "prefix-cache"),
                        RELAUNCHER_WINE_SLOTS="2", PYTHONPATH=steps.SCRIPTS,
                        PYTHONDONTWRITEBYTECODE="1")
        return self.env["RELAUNCHER_WINE_PREFIXES"], self.env["RELAUNCHER_WINE_PREFIX_CACHE"]

    def assert_fails_at(self, failed, step):
        self.assertNotEqual(failed.returncode, 0, f"the run with a failing {step} passed:\n" + failed.stderr)
        lines = failed_lines(failed.stderr)
        self.assertEqual(len(lines), 1, failed.stderr)
        self.assertIn(step, lines[0])
        self.assertIn("injected failure", lines[0], "the line does not say why")

    def test_template(self):
        prefixes, cache = self.prefix_env()
        bad = dict(self.env, PATH=os.path.join(self.work, "bin") + os.pathsep + self.env["PATH"])
        failing_tar(os.path.join(self.work, "bin"))

        failed = run_limited(WINE, bad)
        self.assert_fails_at(failed, "keeping the Wine prefix template in")
        # The boot's log may stay, to be read.
        self.assertEqual([e for e in self.entries(prefixes) if not e.endswith(".log") and e != steps.LOCK_FILE], [],
                         "the failed run left a template, a stamp or a slot")
        self.assertEqual([e for e in self.entries(cache) if not e.endswith(".lock")], [],
                         "the failed run left entries in the cache")

        made = run_limited(WINE, self.env)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTrue(os.path.exists(os.path.join(prefixes, "template.version")))
        self.assertEqual(len([e for e in self.entries(cache) if e.endswith(".tar")]), 1, self.entries(cache))
        with open(os.path.join(prefixes, "template", ".wine-own-files"), encoding="utf-8") as f:
            self.assertTrue(json.load(f), "the template lists none of Wine's own files")
        self.keep_cache(cache)

    def test_slot(self):
        prefixes = self.cache_with_a_template()
        failed = run_limited(SLOT_COPY_FAILS, self.env)
        self.assert_fails_at(failed, "making the Wine prefix " + os.path.join(prefixes, "x64-1"))
        self.assertEqual([e for e in self.entries(prefixes) if e.startswith("x64-")], [], "a slot was left")

        made = run_limited(WINE, self.env)
        self.assertEqual(made.returncode, 0, made.stderr)
        for slot in ("x64-1", "x64-2"):
            self.assertTrue(os.path.exists(os.path.join(prefixes, slot, "system.reg")), slot)

    def test_slot_boot(self):
        """A slot whose boot failed carries no stamp, and the next run makes
        it afresh instead of booting what the failed run left."""
        prefixes = self.cache_with_a_template()
        failed = run_limited(SLOT_BOOT_FAILS, self.env)
        self.assert_fails_at(failed, "booting the Wine prefix " + os.path.join(prefixes, "x64-1"))
        self.assertEqual([e for e in self.entries(prefixes) if e.endswith(".booted")], [], "a slot was stamped")
        left = os.path.join(prefixes, "x64-1", "left-by-the-failed-boot")
        with open(left, "w", encoding="utf-8") as f:
            f.write("what a failed boot left\n")

        made = run_limited(WINE, self.env)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertFalse(os.path.exists(left), "the slot whose boot failed was used again")
        for slot in ("x64-1", "x64-2"):
            self.assertTrue(os.path.exists(os.path.join(prefixes, slot + ".booted")), f"{slot} is not stamped")


if __name__ == "__main__":
    cases = sys.argv[1:] or ["machine", "template", "slot", "slot_boot"]
    suite = unittest.TestSuite(FailedCacheStepsTest(f"test_{case}") for case in cases)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
