#!/usr/bin/python3
"""The release's source archive makes the release it came with, byte for
byte, wherever it is built.

The release made for the tests (DIST, from the trees as they are built) is
unpacked from its source archive at another, longer path, with no git, and
released there with fresh build trees of its own, compiled without the
compiler cache: both releases must hold the same bytes in every file,
unsigned, and signed with one throwaway certificate made now (each signed
from its own trees). Where they differ, Debian's diffoscope says how.

  release_is_reproducible_from_its_source_archive.py DIST
      (CTest: release.reproducible_from_its_source_archive, in the x64 tree)
"""

import os
import shutil
import sys
import tempfile
import unittest

from tests.fixtures import differing
from workshop import commands, release, settings, source_archive

DIST = sys.argv.pop(1)
# Building both programs from nothing, at the pace of a busy host.
RELEASE_LIMIT = 1200
DIFFOSCOPE_LINES = 60


def how_they_differ(one, other, names):
    """What diffoscope says of the first files that differ."""
    said = []
    for name in names[:3]:
        shown = commands.capture("comparing with diffoscope", ["diffoscope", "--no-progress", "--text", "-",
                                                                os.path.join(one, name), os.path.join(other, name)],
                                 check=False, limit=600)
        said += shown.stdout.splitlines()[:DIFFOSCOPE_LINES]
    return "\n".join(said)


class ReproducibleFromItsSource(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="relauncher-reproducible.")
        cls.certificates = os.path.join(cls.work, "certs")
        commands.run("making throwaway certificates", [os.path.join(settings.ROOT, "testing",
                                                                    "throwaway-certificates.sh"), cls.certificates])
        version = release.version()
        longer = os.path.join(cls.work, "a-second-tree-at-a-longer-path")
        os.makedirs(longer)
        commands.run("unpacking the source archive", ["tar", "-xzf", os.path.join(DIST, release.SOURCE.format(version)),
                                                      "-C", longer])
        cls.copy = os.path.join(longer, f"Relauncher-{version}")
        # Both carry the time of this tree's release; the copy has no git, and
        # is marked as made from changes no commit holds where this tree is.
        uncommitted = "1" if source_archive.uncommitted(settings.ROOT) else None
        cls.env = settings.environment(SOURCE_DATE_EPOCH=release.source_date_epoch(), RELAUNCHER_CCACHE="0",
                                       RELAUNCHER_RELEASE_UNCOMMITTED=uncommitted, RELAUNCHER_SIGN_PKCS12=None,
                                       RELAUNCHER_SIGN_PASSWORD_FILE=None)
        cls.signed = dict(cls.env, RELAUNCHER_SIGN_PKCS12=os.path.join(cls.certificates, "signer.p12"),
                          RELAUNCHER_SIGN_PASSWORD_FILE=os.path.join(cls.certificates, "password"))
        cls.made = {}
        for kind, tree, options, env in (("unsigned", cls.copy, [], cls.env),
                                         ("signed", cls.copy, ["--from-built-trees"], cls.signed),
                                         # As the release made for the tests is made.
                                         ("signed here", settings.ROOT, ["--from-built-trees"],
                                          dict(cls.signed, RELAUNCHER_RELEASE_UNCOMMITTED="1"))):
            out = os.path.join(cls.work, kind.replace(" ", "-"))
            cls.made[kind] = commands.capture(f"making the {kind} release", [os.path.join(tree, "scripts",
                                                                                          "release.sh"), *options, out],
                                              check=False, env=env, limit=RELEASE_LIMIT)
            cls.made[kind].folder = out

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def assert_same(self, one, other, what):
        names = differing(one, other)
        self.assertEqual(names, [], f"the two {what} releases differ:\n{how_they_differ(one, other, names)}")

    def test_releases_are_made(self):
        for kind, done in self.made.items():
            with self.subTest(kind):
                self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])

    def test_the_copy_at_another_path_makes_the_same_unsigned_release(self):
        self.assert_same(DIST, self.made["unsigned"].folder, "unsigned")

    def test_one_certificate_signs_both_the_same(self):
        self.assert_same(self.made["signed here"].folder, self.made["signed"].folder, "signed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
