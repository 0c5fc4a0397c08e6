#!/usr/bin/python3
"""A release takes the place of the last one only whole, and says what it did.

- scripts/release.sh whose review finds a flaw leaves the release that was
  there byte for byte, and says which step failed. The last good release is
  the one made for the tests (DIST); the new one is made from the trees as
  they are built, with a 32-bit objdump, first on PATH, that shows code
  addressing the SEH chain, which the review must refuse.
- files.in_place, the one way the workshop puts a made thing in place, on
  small folders: the new one takes the place of an existing one or of none;
  a failure while it is made leaves the old one; when only the old one
  cannot be removed afterwards, the new one is in place and the run says
  where the old one is.

  release_swap_keeps_the_last_good_release.py DIST [unittest arguments]
      (CTest: scripts.release_swap_keeps_the_last_good_release, in the x64 tree)
"""

import contextlib
import io
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from tests.fixtures import write_program
from workshop import commands, files, settings

RELEASE_BOUND = 600
DIST = sys.argv.pop(1)


def tree_listing(top):
    """{path under TOP: (type and mode, SHA-256 or link target)} for TOP and
    everything in it; {} where there is no TOP."""
    paths = [top] if os.path.lexists(top) else []
    for parent, folders, names in os.walk(top):
        paths += [os.path.join(parent, name) for name in folders + names]

    def entry(path):
        status = os.lstat(path)
        if stat.S_ISLNK(status.st_mode):
            content = os.readlink(path)
        elif stat.S_ISREG(status.st_mode):
            content = files.sha256(path)
        else:
            content = None
        return stat.filemode(status.st_mode), content
    return {os.path.relpath(path, top): entry(path) for path in paths}


def fill(folder, files):
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


class Temporary(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-swap-test.")
        self.addCleanup(shutil.rmtree, self.work)


class ReleaseFailingInItsReview(Temporary):
    def test_keeps_the_last_release_byte_for_byte_and_names_the_step(self):
        # In a folder of its own, where nothing else is.
        dist = os.path.join(self.work, "releases", "dist")
        shutil.copytree(DIST, dist, symlinks=True)
        # Every file of the last release differs from what this build makes,
        # so that a release written into it or put in its place shows.
        for parent, _, names in os.walk(dist):
            for name in names:
                with open(os.path.join(parent, name), "ab") as f:
                    f.write(b"\nthe last release\n")
        before = tree_listing(dist)

        real = shutil.which("i686-w64-mingw32-objdump")
        self.assertIsNotNone(real, "no i686-w64-mingw32-objdump on PATH")
        tools, disassembled = os.path.join(self.work, "tools"), os.path.join(self.work, "disassembled")
        # The disassembly protections.py reads: one instruction that writes
        # the head of the SEH chain. Anything else goes to the real one.
        write_program(os.path.join(tools, "i686-w64-mingw32-objdump"),
                      "#!/bin/sh\n"
                      "if [ \"$1\" = -d ]; then\n"
                      f"    touch {shlex.quote(disassembled)}\n"
                      "    printf '  401000:\\t64 a3 00 00 00 00\\tmov    %%eax,%%fs:0x0\\n'\n"
                      "    exit 0\n"
                      "fi\n"
                      f"exec {shlex.quote(real)} \"$@\"\n")
        env = settings.environment(PATH=tools + os.pathsep + os.environ["PATH"], RELAUNCHER_SIGN_PKCS12=None,
                                   RELAUNCHER_SIGN_PASSWORD_FILE=None)
        result = commands.capture("making a release", [os.path.join(settings.ROOT, "scripts", "release.sh"),
                                                       "--from-built-trees", dist], check=False, env=env,
                                  limit=RELEASE_BOUND)
        said = result.stderr.splitlines()
        with self.subTest("the review ran"):
            self.assertTrue(os.path.exists(disassembled), f"the review did not run: {result.stderr}")
        with self.subTest("the release fails and names the step and the flaw"):
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(len(said), 1, result.stderr)
            self.assertRegex(said[0], r"^release: FAILED: reviewing the release: protections lost: "
                                      r"x86/Relauncher\.exe: seh: NO_SEH, but code addresses fs:\[0\]")
        with self.subTest("the last release is there byte for byte"):
            self.assertEqual(tree_listing(dist), before)
        with self.subTest("nothing is left beside it"):
            self.assertEqual(os.listdir(os.path.dirname(dist)), ["dist"])


OLD = {"Relauncher-1.0.0-windows.zip": "old zip\n", "x64/Relauncher.exe": "old program\n"}
NEW = {"Relauncher-1.0.1-windows.zip": "new zip\n", "x64/Relauncher.exe": "new program\n"}
# In the old folder: what its removal cannot take when HELD.
HELD = "x86/Relauncher.exe"


class InPlace(Temporary):
    def hold(self, path, top):
        """Makes the file at PATH stay when its folder is removed, until the
        test ends (wherever under TOP it then is). Root removes what
        permissions forbid: for root, the file is made immutable."""
        if os.geteuid() == 0:
            subprocess.run(["chattr", "+i", path], check=True)
            self.addCleanup(subprocess.run, ["chattr", "-R", "-i", top], check=True)
        else:
            os.chmod(os.path.dirname(path), 0o555)
            self.addCleanup(subprocess.run, ["chmod", "-R", "u+w", top], check=True)

    # (what, the folder before, what the block makes (None: it fails),
    #  whether a file of the old one is held, which one the folder holds
    #  after, what the run says)
    cases = [
        ("an existing folder is replaced", OLD, NEW, False, "new", ""),
        ("a missing folder is made", None, NEW, False, "new", ""),
        ("a failure while the new one is made leaves the old folder", OLD, None, False, "old", ""),
        ("the new folder is in place though the old one cannot be removed", OLD, NEW, True, "new",
         "{dist} is in place; what it replaced is left in "),
    ]

    def test_puts_the_new_folder_in_place_and_says_what_it_did(self):
        for what, old, new, held, after, says in self.cases:
            with self.subTest(what):
                top = tempfile.mkdtemp(dir=self.work)
                dist, made = os.path.join(top, "dist"), os.path.join(top, "made")
                if old is not None:
                    fill(dist, {**old, HELD: "old 32-bit program\n"})
                os.makedirs(made)
                fill(made, new or {})
                if held:
                    self.hold(os.path.join(dist, HELD), top)
                expected = tree_listing(made if after == "new" else dist)
                said = io.StringIO()
                with contextlib.redirect_stderr(said), contextlib.suppress(RuntimeError):
                    with files.in_place(dist) as partial:
                        shutil.copytree(made, partial)
                        if new is None:
                            raise RuntimeError("the block failed")
                for check, found, wanted in [
                        ("what the folder holds", tree_listing(dist), expected),
                        ("what the run says", says.format(dist=dist) in said.getvalue() if says else said.getvalue(),
                         True if says else ""),
                        ("what is left beside it", sorted(n for n in os.listdir(top) if ".partial." in n) != [],
                         held)]:
                    with self.subTest(what, check=check):
                        self.assertEqual(found, wanted)


if __name__ == "__main__":
    unittest.main(verbosity=2)
