#!/usr/bin/python3
r"""Two runs that need the same Wine prefix template at once, each with
prefixes of its own and one empty cache: both get it, one waits for the
other, and it is made once; the other's, made again from the cache and
Wine's installation, is the same. The cache holds none of Wine's own files,
and no prefix holds Wine's own files themselves (only links where they are
read-only, copies where a program could write into them). Then what a
program writes in one slot (a line appended to C:\windows\win.ini, which
Wine and programs write in place) reaches neither the template nor the
other slot.

  wine_template_is_made_once_and_slots_write_apart.py
      (CTest: scripts.wine_template_is_made_once_and_slots_write_apart, in the x64 tree)
"""

import filecmp
import glob
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from tests.fixtures import cache_with_the_set_up
from workshop import settings

ROOT = settings.ROOT
# A run that takes longer than this has hung: a first boot takes a minute or
# two on a busy host.
RUN_LIMIT = 900
WINE = [settings.PYTHON, "-m", "workshop.wine"]
INI = os.path.join("drive_c", "windows", "win.ini")


def listing(folder):
    """{path: what it is} of everything in FOLDER: a link's target, a file's size."""
    found = {}
    for parent, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(parent, name)
            if os.path.islink(path):
                found[os.path.relpath(path, folder)] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[os.path.relpath(path, folder)] = ("folder",)
            else:
                found[os.path.relpath(path, folder)] = ("file", os.path.getsize(path))
    return found


class WineTemplateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="relauncher-template-test-")
        cls.env = cache_with_the_set_up(os.path.join(cls.work, "cache"))
        cls.cache = os.path.join(cls.work, "cache", "relauncher", "wine-prefixes")
        runs = {}
        for name in ("a", "b"):
            log = open(os.path.join(cls.work, f"{name}.log"), "w+", encoding="utf-8")
            runs[name] = (subprocess.Popen(WINE + ["template", os.path.join(cls.work, name), "x64"], env=cls.env,
                                           cwd=ROOT,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT), log)
        cls.logs, cls.codes = {}, {}
        for name, (process, log) in runs.items():
            try:
                cls.codes[name] = process.wait(timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                cls.codes[name] = process.wait()
            log.seek(0)
            cls.logs[name] = log.read()
            log.close()

    @classmethod
    def tearDownClass(cls):
        # The servers of our own slots, should a run have been cut short.
        for name in ("a", "b"):
            subprocess.run(WINE + ["end", os.path.join(cls.work, name)], env=cls.env, check=False,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.work, ignore_errors=True)

    def template(self, name):
        return os.path.join(self.work, name, "template")

    def own_files(self, name):
        with open(os.path.join(self.template(name), ".wine-own-files"), encoding="utf-8") as f:
            return json.load(f)

    def test_two_runs_at_once_make_it_once_and_one_waits(self):
        both = "\n".join(f"run {name}:\n{log}" for name, log in self.logs.items())
        self.assertEqual(self.codes, {"a": 0, "b": 0}, both)
        self.assertEqual(both.count("waiting for another run that holds"), 1, both)
        self.assertEqual(both.count("making the Wine prefix template"), 1, both)
        self.assertEqual(len([n for n in os.listdir(self.cache) if n.endswith(".tar")]), 1, os.listdir(self.cache))

    def test_the_template_from_the_cache_is_the_one_made(self):
        self.assertTrue(os.path.isfile(os.path.join(self.template("a"), "system.reg")))
        self.assertEqual(listing(self.template("a")), listing(self.template("b")))

    def test_the_cache_holds_none_of_wines_own_files(self):
        own = {entry[0] for entry in self.own_files("a")}
        self.assertGreater(len(own), 100, "the template lists too few of Wine's own files")
        (kept,) = [os.path.join(self.cache, n) for n in os.listdir(self.cache) if n.endswith(".tar")]
        with tarfile.open(kept) as archive:
            members = {os.path.normpath(m.name) for m in archive.getmembers()}
        self.assertIn("system.reg", members)
        self.assertEqual(sorted(own & members)[:5], [], "the cache keeps copies of Wine's own files")

    def test_no_prefix_holds_wines_own_files_themselves(self):
        writable = any(os.access(d, os.W_OK) for d in glob.glob("/usr/lib/*/wine/*-windows") + ["/usr/share/wine"])
        for name in ("a", "b"):
            wrong = []
            for relative, wine_file, size in self.own_files(name):
                path = os.path.join(self.template(name), relative)
                if os.path.islink(path):
                    if writable:
                        wrong.append(f"{relative}: a link, which a program could write through into Wine")
                    elif os.readlink(path) != wine_file:
                        wrong.append(f"{relative}: a link to {os.readlink(path)}, not to {wine_file}")
                elif not os.path.isfile(path):
                    wrong.append(f"{relative}: missing")
                elif os.path.samefile(path, wine_file):
                    wrong.append(f"{relative}: Wine's own file itself")
                elif os.path.getsize(path) != size or not filecmp.cmp(path, wine_file, shallow=False):
                    wrong.append(f"{relative}: not a copy of {wine_file}")
            with self.subTest(run=name):
                self.assertEqual(wrong[:3], [], f"{len(wrong)} of Wine's files are wrong in run {name}'s template")

    def test_a_write_in_one_slot_stays_in_that_slot(self):
        before = os.path.join(self.work, "win.ini.before")
        shutil.copy(os.path.join(self.template("a"), INI), before)
        for slot, command in (("1", r"echo [relauncher-test]>>C:\windows\win.ini"), ("2", "rem")):
            done = subprocess.run([os.path.join(ROOT, "scripts", "wine-run"), "--prefixes", os.path.join(self.work, "a"),
                                   "--slot", slot, "x64", "cmd", "/c", command], env=self.env, cwd=ROOT,
                                  capture_output=True, text=True, timeout=RUN_LIMIT, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(self.work, "a", "slot-1", INI), encoding="utf-8", errors="replace") as f:
            self.assertIn("relauncher-test", f.read(), "slot 1's win.ini was not written")
        for other in ("template", "slot-2"):
            with self.subTest(unchanged=other):
                self.assertTrue(filecmp.cmp(before, os.path.join(self.work, "a", other, INI), shallow=False),
                                f"a write in slot 1 changed {other}'s win.ini")


if __name__ == "__main__":
    unittest.main(verbosity=2)
