#!/usr/bin/python3
"""A release takes the place of the last one only whole, and says what it did.

- scripts/release.sh whose review finds a flaw after the build leaves the
  release that was there byte for byte, and says which step failed. The
  flaw: a 32-bit objdump, first on PATH, that shows code addressing the SEH
  chain, which protections.py must refuse.
- steps.replace, on small folders: puts the new one in place of an
  existing one or where there was none; a failed exchange leaves the old
  one; when only the old one cannot be removed afterwards, it says that the
  new one is in place and where the old one is, as a failure of its own.

  release_swap_keeps_the_last_good_release.py [RELEASE] [unittest arguments]

RELEASE is one made by scripts/release.sh, taken as the last good one (CTest
gives the one made for the tests); without it one is made first.
"""

import errno
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from workshop import steps

# Generous: the release first builds whatever changed in both build trees.
RELEASE_BOUND = 600

given = sys.argv.pop(1) if len(sys.argv) > 1 and os.path.isdir(sys.argv[1]) else None


def tree_listing(top):
    """{path under TOP: (type and mode, SHA-256 or link target)} for TOP and
    everything in it; {} where there is no TOP."""
    paths = [top] if os.path.lexists(top) else []
    for parent, folders, files in os.walk(top):
        paths += [os.path.join(parent, name) for name in folders + files]

    def entry(path):
        status = os.lstat(path)
        if stat.S_ISLNK(status.st_mode):
            content = os.readlink(path)
        elif stat.S_ISREG(status.st_mode):
            content = steps.sha256(path)
        else:
            content = None
        return stat.filemode(status.st_mode), content
    return {os.path.relpath(path, top): entry(path) for path in paths}


def fill(folder, files):
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


def run_release(dist, env=None):
    return steps.capture("making a release", [os.path.join(steps.ROOT, "scripts", "release.sh"), dist], env=env,
                         limit=RELEASE_BOUND)


class Temporary(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-swap-test.")
        self.addCleanup(shutil.rmtree, self.work)


class ReleaseFailingAfterItsBuild(Temporary):
    def test_keeps_the_last_release_byte_for_byte_and_names_the_step(self):
        last = given
        if not last:
            last = os.path.join(self.work, "made")
            made = run_release(last)
            self.assertEqual(made.returncode, 0, f"the good release failed: {made.stdout}{made.stderr}")
        # In a folder of its own, where nothing else is.
        dist = os.path.join(self.work, "releases", "dist")
        shutil.copytree(last, dist, symlinks=True)
        # Every file of the last release differs from what this build makes,
        # so that a release written into it or put in its place shows.
        for parent, _, files in os.walk(dist):
            for name in files:
                with open(os.path.join(parent, name), "ab") as f:
                    f.write(b"\nthe last release\n")
        before = tree_listing(dist)

        real = shutil.which("i686-w64-mingw32-objdump")
        self.assertIsNotNone(real, "no i686-w64-mingw32-objdump on PATH")
        tools, disassembled = os.path.join(self.work, "tools"), os.path.join(self.work, "disassembled")
        # The disassembly protections.py reads: one instruction that writes
        # the head of the SEH chain. Anything else goes to the real one.
        steps.write_program(os.path.join(tools, "i686-w64-mingw32-objdump"),
                            "#!/bin/sh\n"
                            "if [ \"$1\" = -d ]; then\n"
                            f"    touch {shlex.quote(disassembled)}\n"
                            "    printf '  401000:\\t64 a3 00 00 00 00\\tmov    %%eax,%%fs:0x0\\n'\n"
                            "    exit 0\n"
                            "fi\n"
                            f"exec {shlex.quote(real)} \"$@\"\n")
        env = {name: value for name, value in os.environ.items() if not name.startswith("RELAUNCHER_SIGN_")}
        env["PATH"] = tools + os.pathsep + env["PATH"]

        result = run_release(dist, env)
        said = result.stderr.splitlines()
        with self.subTest("the review ran, hence the build was done"):
            self.assertTrue(os.path.exists(disassembled), f"the review did not run: {result.stderr}")
        with self.subTest("the release fails and names the step"):
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(said[-1:], ["release: FAILED: reviewing the release (protections.py): protections.py "
                                         "failed: see above"], result.stderr)
        with self.subTest("the flaw is what the review found"):
            self.assertIn("seh: NO_SEH, but code addresses fs:[0]", result.stderr)
        with self.subTest("the last release is there byte for byte"):
            self.assertEqual(tree_listing(dist), before)
        with self.subTest("nothing is left beside it"):
            self.assertEqual(os.listdir(os.path.dirname(dist)), ["dist"])


OLD = {"Relauncher-1.0.0-windows.zip": "old zip\n", "x64/Relauncher.exe": "old program\n"}
NEW = {"Relauncher-1.0.1-windows.zip": "new zip\n", "x64/Relauncher.exe": "new program\n"}
# In the old folder: what its removal cannot take when HELD.
HELD = "x86/Relauncher.exe"


class ReplaceFolder(Temporary):
    def hold(self, path, top):
        """Makes the file at PATH stay when its folder is removed, until the
        test ends (wherever under TOP it then is); the errno its removal gets.
        Root removes what permissions forbid: for root, the file is made
        immutable."""
        if os.geteuid() == 0:
            subprocess.run(["chattr", "+i", path], check=True)
            self.addCleanup(subprocess.run, ["chattr", "-R", "-i", top], check=True)
            return errno.EPERM
        os.chmod(os.path.dirname(path), 0o555)
        self.addCleanup(subprocess.run, ["chmod", "-R", "u+w", top], check=True)
        return errno.EACCES

    # (what, the folder before, the new one, whether a file of the old one is
    #  held, what replace() raises (None, or the exception and its message),
    #  which one the folder holds after, whether the old one is left where
    #  the new one was)
    cases = [
        ("an existing folder is replaced", OLD, NEW, False, None, "new", False),
        ("a missing folder is made", None, NEW, False, None, "new", False),
        ("a failed exchange leaves the old folder", OLD, None, False,
         (FileNotFoundError, "[Errno 2] No such file or directory: '{dist}'"), "old", False),
        ("the new folder is in place though the old one cannot be removed", OLD, NEW, True,
         (steps.OldLeft, "the new folder is in place at {dist}; the old one is left at {new} and could not be "
                         "removed: [Errno {errno}] {strerror}: '{new}/" + HELD + "'"), "new", True),
    ]

    def test_puts_the_new_folder_in_place_and_says_what_it_did(self):
        for what, old, new, held, raised, after, left in self.cases:
            with self.subTest(what):
                top = tempfile.mkdtemp(dir=self.work)
                dist, new_path = os.path.join(top, "dist"), os.path.join(top, "dist.partial")
                if old is not None:
                    fill(dist, {**old, HELD: "old 32-bit program\n"})
                if new is not None:
                    fill(new_path, new)
                error = self.hold(os.path.join(dist, HELD), top) if held else 0
                expected = tree_listing(new_path if after == "new" else dist)
                try:
                    steps.replace(new_path, dist)
                    said = None
                except (OSError, steps.OldLeft) as failure:
                    said = (type(failure), str(failure))
                if raised:
                    raised = (raised[0], raised[1].format(dist=dist, new=new_path, errno=error,
                                                          strerror=os.strerror(error)))
                for check, found, wanted in [
                        ("what it says", said, raised),
                        ("what the folder holds", tree_listing(dist), expected),
                        ("whether the old one is left", os.path.exists(new_path), left)]:
                    with self.subTest(what, check=check):
                        self.assertEqual(found, wanted)


if __name__ == "__main__":
    unittest.main(verbosity=2)
