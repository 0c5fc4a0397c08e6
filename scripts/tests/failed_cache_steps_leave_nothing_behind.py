#!/usr/bin/python3
"""A cached step whose command fails keeps nothing: the next run makes it afresh.

For each step whose result outlives a run (the emulated machine, the Wine
prefix template, a slot copied from it, a slot's boot), one of its commands
is made to fail. The run must fail with a line that names the step, leave no
entry and no stamp in the cache, and the next run, without the failure, must
make the entry and pass.

The failures are injected without touching the tree: a failing program
first on PATH (dpkg-deb, which unpacks the machine's packages; tar, which keeps the
template in the cache), or, for the slots, a run of workshop.wine whose copy
of the template fails once it has copied everything, or whose slot's boot
fails. Each case works in folders and caches of its own.

  failed_cache_steps_leave_nothing_behind.py [machine|template|slot|slot_boot]...
      (CTest: scripts.failed_cache_steps_leave_nothing_behind, in the host
       tree for the machine and the x64 tree for Wine's steps, each a test
       of its own; the slots' cases start from the template of this user's
       cache, which the x64 tree's Wine fixture makes)
"""

import glob
import json
import os
import shutil
import sys
import tempfile
import unittest

from tests.fixtures import cache_with_the_set_up, write_program
from workshop import commands, files, settings

# A run that takes longer than this has hung, not failed.
RUN_LIMIT = 900
# workshop.wine, with a change made to it first.
CHANGED_WINE = """
import errno, sys
from workshop import commands, wine
{change}
commands.main(wine.entry, "wine")
"""
# The copy of the template into a slot fails after it has copied
# everything, as a full disk would at the last file.
SLOT_COPY_FAILS = """
copy = wine.copy_template
def failing(source, target):
    copy(source, target)
    raise OSError(errno.ENOSPC, "injected failure")
wine.copy_template = failing
"""
# The slot's boot fails, as a wineboot cut short would, both times; the
# template's own boot is left alone.
SLOT_BOOT_FAILS = """
def failing(step, arch, path, log):
    with open(log, "a") as f:
        f.write("injected failure\\n")
    return 1
wine.boot_slot = failing
"""


def run_limited(command, env):
    return commands.capture("running a cached step", command, check=False, env=env, limit=RUN_LIMIT)


def failing_program(folder, name):
    """An executable NAME in FOLDER that fails the way a broken tool would."""
    write_program(os.path.join(folder, name), "#!/bin/sh\necho \"$0: injected failure\" >&2\nexit 1\n")


def failing_tar(folder):
    """A tar in FOLDER that writes the start of the archive it was asked
    for (--file), then fails, as one would on a full disk."""
    write_program(os.path.join(folder, "tar"),
                  "#!/usr/bin/python3\nimport sys\n"
                  "if '--file' in sys.argv:\n"
                  "    with open(sys.argv[sys.argv.index('--file') + 1], 'w') as f:\n"
                  "        f.write('the start of an archive')\n"
                  "sys.exit('tar: injected failure')\n")


def wine_command(*arguments, change=""):
    return [settings.PYTHON, "-c", CHANGED_WINE.format(change=change), *arguments]


def failed_lines(stderr):
    return [line for line in stderr.splitlines() if "FAILED" in line]


def entries(folder, leave_out=(".lock",)):
    """What FOLDER holds but locks and the logs of boots, which may stay."""
    return sorted(e for e in os.listdir(folder) if not e.endswith(leave_out)) if os.path.isdir(folder) else []


class FailedCacheStepsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-failed-step-")
        self.env = cache_with_the_set_up(os.path.join(self.work, "cache"))
        self.cache = os.path.join(self.work, "cache", "relauncher")
        self.prefixes = os.path.join(self.work, "prefixes")
        self.bad = dict(self.env, PATH=os.path.join(self.work, "bin") + os.pathsep + self.env["PATH"])

    def tearDown(self):
        run_limited(wine_command("end", self.prefixes), self.env)
        shutil.rmtree(self.work, ignore_errors=True)

    def assert_fails_at(self, failed, step):
        self.assertNotEqual(failed.returncode, 0, f"the run with a failing {step} passed:\n" + failed.stderr)
        lines = failed_lines(failed.stderr)
        self.assertEqual(len(lines), 1, failed.stderr)
        self.assertIn(step, lines[0])
        self.assertIn("injected failure", lines[0] + files.read_text(os.path.join(self.prefixes, "slot-1.boot.log"),
                                                                     ""), "the line does not say why")

    def cache_with_a_template(self):
        """The case's prefix cache, holding the 64-bit template that this
        user's cache keeps (CTest makes it first: the x64 tree's Wine
        fixture), as a run with a kept template does."""
        kept = glob.glob(os.path.join(glob.escape(settings.cache("wine-prefixes")), "win64-*.tar"))
        self.assertTrue(kept, "this user's cache keeps no 64-bit template")
        os.makedirs(os.path.join(self.cache, "wine-prefixes"))
        for path in kept:
            shutil.copy(path, os.path.join(self.cache, "wine-prefixes"))

    def test_machine(self):
        cache = os.path.join(self.cache, "x86-machine")
        failing_program(os.path.join(self.work, "bin"), "dpkg-deb")
        make = [settings.PYTHON, "-m", "workshop.machine", "make"]

        failed = run_limited(make, self.bad)
        self.assertNotEqual(failed.returncode, 0, "the run with a failing dpkg-deb passed:\n" + failed.stderr)
        failures = failed_lines(failed.stderr)
        self.assertEqual(len(failures), 1, "not one line says what failed:\n" + failed.stderr)
        self.assertIn("FAILED: making the emulated machine: ", failures[0])
        self.assertIn("injected failure", failures[0])
        self.assertEqual(entries(cache), [], "the failed run left entries")

        made = run_limited(make, self.env)
        self.assertEqual(made.returncode, 0, made.stderr)
        machine = made.stdout.strip()
        self.assertEqual(entries(cache), [os.path.basename(machine)])
        for name in ("vmlinuz", "initrd.img", "inputs.txt"):
            self.assertTrue(os.path.getsize(os.path.join(machine, name)) > 0, name)

    def test_template(self):
        failing_tar(os.path.join(self.work, "bin"))
        failed = run_limited(wine_command("template", self.prefixes, "x64"), self.bad)
        self.assert_fails_at(failed, "keeping the Wine prefix template in")
        self.assertEqual(entries(self.prefixes, (".lock", ".log")), [],
                         "the failed run left a template, a stamp or a slot")
        self.assertEqual(entries(os.path.join(self.cache, "wine-prefixes")), [],
                         "the failed run left entries in the cache")

        made = run_limited(wine_command("template", self.prefixes, "x64"), self.env)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.prefixes, "template.version")))
        self.assertEqual(len([e for e in entries(os.path.join(self.cache, "wine-prefixes")) if e.endswith(".tar")]), 1)
        with open(os.path.join(self.prefixes, "template", ".wine-own-files"), encoding="utf-8") as f:
            self.assertTrue(json.load(f), "the template lists none of Wine's own files")

    def run_in_slot(self, change=""):
        return run_limited(wine_command("run", "--prefixes", self.prefixes, "--slot", "1", "x64", "cmd.exe", "/c",
                                        "rem", change=change), self.env)

    def test_slot(self):
        self.cache_with_a_template()
        failed = self.run_in_slot(SLOT_COPY_FAILS)
        self.assert_fails_at(failed, "making the Wine prefix " + os.path.join(self.prefixes, "slot-1"))
        self.assertEqual([e for e in entries(self.prefixes) if e.startswith(("slot-", ".slot-1.partial"))], [],
                         "a slot was left")

        made = self.run_in_slot()
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.prefixes, "slot-1", "system.reg")))

    def test_slot_boot(self):
        """A slot whose boot failed carries no stamp, and the next run makes
        it afresh instead of booting what the failed run left."""
        self.cache_with_a_template()
        failed = self.run_in_slot(SLOT_BOOT_FAILS)
        self.assert_fails_at(failed, "booting the Wine prefix " + os.path.join(self.prefixes, "slot-1"))
        self.assertEqual([e for e in entries(self.prefixes) if e.endswith(".booted")], [], "a slot was stamped")
        left = os.path.join(self.prefixes, "slot-1", "left-by-the-failed-boot")
        with open(left, "w", encoding="utf-8") as f:
            f.write("what a failed boot left\n")

        made = self.run_in_slot()
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertFalse(os.path.exists(left), "the slot whose boot failed was used again")
        self.assertTrue(os.path.exists(os.path.join(self.prefixes, "slot-1.booted")), "the slot is not stamped")


if __name__ == "__main__":
    cases = sys.argv[1:] or ["machine", "template", "slot", "slot_boot"]
    suite = unittest.TestSuite(FailedCacheStepsTest(f"test_{case}") for case in cases)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
