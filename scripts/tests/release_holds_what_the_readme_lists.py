#!/usr/bin/python3
"""The release holds what a packager is told it holds, and passes the
review a packager runs.

Of the release made for the tests (DIST), from the trees as they are built:
- SHA256SUMS matches and names the zip, the source archive and every file
  beside the zip; the files beside it are the zip's, but the guide and its
  reference;
- the zip holds, in this order, the programs of each processor, what else
  the trees install (cmake --install), the notices and the bill of
  materials, then the texts; the texts and the notices have CRLF line ends,
  README.txt is the guide, REFERENCE.txt its reference and LICENSE.txt the
  licence, with its holder;
- the header compiles on its own, as an application's build would see it;
  the CMake package's version is this one's, and names no path of the
  machine that made it;
- the source archive holds exactly the files git tracks, as the tree holds them;
- the review: the notices and the bill against the link maps, the bill
  against the CycloneDX schema, every program's protections, and the
  hardening flags in every compile of the programs.

  release_holds_what_the_readme_lists.py DIST
      (CTest: release.holds_what_the_readme_lists, in the x64 tree)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from review import bill_of_materials, protections
from tests import bom_schema
from workshop import release, settings, source_archive, trees

DIST = sys.argv.pop(1)
ROOT = settings.ROOT
# A path of the machine that made a file.
MACHINE_PATH = re.compile(r"/(tmp|work|home|root|usr)/|[A-Za-z]:[\\/]")
TEXTS = {"README.txt": "docs/guide.md", "REFERENCE.txt": "docs/reference.md", "LICENSE.txt": "LICENSE"}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lines_of(command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=True, **options).stdout.splitlines()


class ReleaseHoldsWhatItSays(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="relauncher-release-holds.")
        cls.version = release.version()
        cls.zip = os.path.join(DIST, release.ZIP.format(cls.version))
        cls.unpacked = os.path.join(cls.work, "zip")
        subprocess.run(["unzip", "-q", cls.zip, "-d", cls.unpacked], check=True)
        cls.entries = lines_of(["unzip", "-Z1", cls.zip])
        cls.installed = os.path.join(cls.work, "installed")
        for preset in trees.PROCESSORS.values():
            subprocess.run(["cmake", "--install", trees.tree(preset), "--prefix", cls.installed], check=True,
                           capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_checksums_and_the_files_beside_the_zip(self):
        beside = [e for e in self.entries if e not in release.GUIDE]
        subprocess.run(["sha256sum", "--quiet", "-c", release.SUMS], cwd=DIST, check=True)
        named = [line.split("  ", 1)[1] for line in lines_of(["cat", os.path.join(DIST, release.SUMS)])]
        self.assertEqual(named, [os.path.basename(self.zip), release.SOURCE.format(self.version), *beside])
        for name in beside:
            with self.subTest(name):
                self.assertEqual(read(os.path.join(self.unpacked, name)), read(os.path.join(DIST, name)))

    def test_the_zip_holds_what_the_trees_install_in_its_order(self):
        installed = sorted(os.path.relpath(os.path.join(f, n), self.installed)
                           for f, _, names in os.walk(self.installed) for n in names)
        made = [release.NOTICES, release.BILL.format(self.version)]
        self.assertEqual(sorted(self.entries), sorted(installed + made))
        programs = [e for e in self.entries if e.endswith(".exe")]
        self.assertEqual(programs, sorted(programs, key=lambda e: (list(trees.PROCESSORS).index(e.split("/")[0]), e)))
        self.assertEqual(self.entries[:len(programs)], programs, "the programs do not come first")
        self.assertEqual(self.entries[-len(TEXTS) - len(made):-len(TEXTS)], made)
        self.assertEqual(sorted(self.entries[-len(TEXTS):]), sorted(TEXTS))

    def test_the_texts_are_for_windows_readers(self):
        for name in [*TEXTS, release.NOTICES]:
            data = read(os.path.join(self.unpacked, name))
            with self.subTest(name):
                self.assertEqual(data.count(b"\r\n"), data.count(b"\n"), "not every line ends in CRLF")
                self.assertTrue(data.endswith(b"\r\n"))
                if name in TEXTS:
                    self.assertEqual(data.replace(b"\r\n", b"\n"), read(os.path.join(ROOT, TEXTS[name])))
        self.assertIn(b"The Relauncher authors", read(os.path.join(self.unpacked, "LICENSE.txt")))

    def test_the_header_and_the_cmake_package(self):
        header = os.path.join(self.unpacked, "relauncher_start.h")
        self.assertEqual(read(header), read(os.path.join(ROOT, "caller", "relauncher_start.h")))
        subprocess.run([os.path.join(ROOT, "caller", "check-header.sh"), header], check=True, capture_output=True)
        package = os.path.join(self.unpacked, "lib", "cmake", "Relauncher")
        self.assertIn(f'set(PACKAGE_VERSION "{self.version}")',
                      read(os.path.join(package, "RelauncherConfigVersion.cmake")).decode().splitlines())
        for name in sorted(os.listdir(package)):
            for number, line in enumerate(read(os.path.join(package, name)).decode().splitlines(), 1):
                if not line.lstrip().startswith("#"):
                    self.assertIsNone(MACHINE_PATH.search(line), f"{name}:{number} names a path of this machine")

    def test_the_source_archive_is_what_git_tracks(self):
        top = f"Relauncher-{self.version}"
        archive = os.path.join(DIST, release.SOURCE.format(self.version))
        listed = source_archive.files(ROOT)
        self.assertEqual(lines_of(["tar", "-tzf", archive]), [f"{top}/{n}" for n in listed])
        subprocess.run(["tar", "-xzf", archive, "-C", self.work], check=True)
        self.assertEqual([n for n in listed if read(os.path.join(self.work, top, n)) != read(os.path.join(ROOT, n))],
                         [], "the archive holds files that differ from the tree's")

    def test_the_review_finds_nothing(self):
        bill_of_materials.check(self.unpacked, self.version, settings.BUILD)
        with open(os.path.join(self.unpacked, release.BILL.format(self.version)), encoding="utf-8") as f:
            self.assertEqual(bom_schema.problems(json.load(f)), [])
        self.assertEqual(protections.check(self.unpacked, settings.BUILD), [])

    def test_every_compile_of_the_programs_is_hardened(self):
        """Flags that leave no mark of their own in the image."""
        for preset in trees.PROCESSORS.values():
            compiles = [line for line in lines_of(["ninja", "-C", trees.tree(preset), "-t", "commands",
                                                   *release.PROGRAMS]) if " -c " in line]
            self.assertTrue(compiles, f"{preset}: no compile of the programs")
            for flag in ("-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"):
                with self.subTest(preset=preset, flag=flag):
                    self.assertEqual([line for line in compiles if flag not in line.split()][:1], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
