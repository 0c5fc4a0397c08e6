#!/usr/bin/python3
"""A new prefix's set-up that outlasts Wine's first process still makes the
template, once: the set-up is waited for, not thrown away and begun again.

Wine's first process in a new prefix waits five minutes at most for the
prefix's set-up (wineboot --init), then fails while the set-up goes on; in
the emulated machine beside a busy host every set-up took longer than that.
Here Wine's loader is wrapped so that in a prefix not yet set up, 'wineboot
-i' gives up as soon as the set-up has begun (its .update-timestamp), with
the set-up left to run; everything else is Wine's own, in prefixes and a
cache of the test's own, of the 64-bit tree's kind.

  wine_template_waits_for_a_slow_setup.py
      (CTest: scripts.wine_template_waits_for_a_slow_setup, in the x64 tree)
"""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from tests.fixtures import cache_with_the_set_up, write_program
from workshop import commands, settings
# A run that takes longer than this has hung: a 64-bit template takes a
# minute or two on a busy host.
RUN_LIMIT = 900

# Wine's loader, except that 'wineboot -i' in a prefix not yet set up starts
# the set-up, waits until it has begun, and then fails as Wine's first
# process does once its wait for the set-up runs out. Each give-up is a
# line in $GIVE_UPS.
IMPATIENT_LOADER = """#!/usr/bin/python3
import os, subprocess, sys, time
real, prefix, argv = os.environ["REAL_LOADER"], os.environ.get("WINEPREFIX", ""), sys.argv[1:]
if argv != ["wineboot", "-i"] or os.path.exists(os.path.join(prefix, "system.reg")):
    os.execv(real, [real, *argv])
subprocess.Popen([real, *argv], stdin=subprocess.DEVNULL)
deadline = time.monotonic() + 120
while not os.path.exists(os.path.join(prefix, ".update-timestamp")):
    if time.monotonic() > deadline:
        sys.exit("the wrapped loader: the set-up did not begin within 120 s")
    time.sleep(0.1)
with open(os.environ["GIVE_UPS"], "a", encoding="utf-8") as f:
    f.write(prefix + "\\n")
print("wine: could not load kernel32.dll, status c0000135 (the wrapped loader gave up)", file=sys.stderr)
sys.exit(53)
"""

# workshop.wine template, with the wrapped loader for the 64-bit programs.
TEMPLATE = [settings.PYTHON, "-c", """
import os
from workshop import commands, wine
wine.LOADERS["x64"] = os.environ["IMPATIENT_LOADER"]
commands.main(wine.entry, "wine")
""", "template"]


class SlowSetupTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-slow-setup-")
        self.prefixes = os.path.join(self.work, "prefixes")
        self.give_ups = os.path.join(self.work, "give-ups")
        loader = os.path.join(self.work, "impatient-loader")
        write_program(loader, IMPATIENT_LOADER)
        self.env = dict(cache_with_the_set_up(os.path.join(self.work, "cache")), REAL_LOADER="/usr/lib/wine/wine64",
                        IMPATIENT_LOADER=loader, GIVE_UPS=self.give_ups)

    def tearDown(self):
        # The servers of the test's own prefixes, should the run have left one.
        for name in os.listdir(self.prefixes) if os.path.isdir(self.prefixes) else []:
            path = os.path.join(self.prefixes, name)
            if os.path.isdir(path):
                subprocess.run(["wineserver", "-k"], env=dict(self.env, WINEPREFIX=path), check=False,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for left in glob.glob(os.path.join(self.prefixes, ".*.partial.*", "*")):
            subprocess.run(["wineserver", "-k"], env=dict(self.env, WINEPREFIX=left), check=False,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)

    def test_the_template_is_made_from_the_set_up_that_outlasted_the_first_process(self):
        done = commands.capture("making a template with an impatient loader", TEMPLATE + [self.prefixes, "x64"],
                                check=False, env=self.env, cwd=settings.ROOT, limit=RUN_LIMIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.give_ups, encoding="utf-8") as f:
            self.assertEqual(len(f.readlines()), 1, "the set-up was begun again:\n" + done.stderr)
        template = os.path.join(self.prefixes, "template")
        self.assertTrue(os.path.isfile(os.path.join(template, "system.reg")), "the template has no registry")
        with open(os.path.join(template, ".wine-own-files"), encoding="utf-8") as f:
            system32 = [p for p, _, _ in json.load(f) if p.startswith("drive_c/windows/system32/")]
        self.assertGreater(len(system32), 100, "the set-up's copies of Wine's DLLs are not in the template")


if __name__ == "__main__":
    unittest.main(verbosity=2)
