#!/usr/bin/python3
"""A release signed with a packager's certificate (a throwaway one made now),
from the trees as they are built:
- its programs verify against the certificate's root, those of the unsigned
  release made for the tests (DIST) do not, and one changed byte breaks a
  signature; the release's last line says who signed it, an unsigned one's
  that it is unsigned;
- the password is in no output and no file of the releases or the build
  trees, and the private key's clear bytes reach neither this process nor
  a file: the signer's check of the key runs with every output that comes
  back to Python recorded, and every file it writes read.

  release_signed_with_the_packagers_certificate.py DIST
      (CTest: release.signed_with_the_packagers_certificate, in the x64 tree)
"""

import os
import re
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from workshop import commands, release, settings, signing, trees

DIST = sys.argv.pop(1)
LIMIT = 600
# Where a signed program's code is: a byte there changed must break its signature.
CHANGED_BYTE = 1100
UNSIGNED_LINE = re.compile(r"release [0-9.]+ in \S+, unsigned \(set RELAUNCHER_SIGN_PKCS12 and "
                           r"RELAUNCHER_SIGN_PASSWORD_FILE to sign\)(; .*)?")
# What a clear private key looks like, in PEM or in DER (a PKCS#8 key's start).
CLEAR_KEY = (b"PRIVATE KEY-----", b"\x02\x01\x000\r\x06\t*\x86H\x86\xf7\r\x01\x01\x01")


def programs():
    return [f"{p}/{name}.exe" for p in trees.PROCESSORS for name in release.PROGRAMS]


class SignedRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="relauncher-signed.")
        cls.certs = os.path.join(cls.work, "certs")
        commands.run("making throwaway certificates", [os.path.join(settings.ROOT, "testing",
                                                                    "throwaway-certificates.sh"), cls.certs])
        cls.env = settings.environment(RELAUNCHER_SIGN_PKCS12=os.path.join(cls.certs, "signer.p12"),
                                       RELAUNCHER_SIGN_PASSWORD_FILE=os.path.join(cls.certs, "password"))
        cls.signed = os.path.join(cls.work, "signed")
        cls.made = cls.release(cls.signed, cls.env, "--from-built-trees")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @staticmethod
    def release(out, env, *options):
        return commands.capture("making a release", [os.path.join(settings.ROOT, "scripts", "release.sh"), *options,
                                                     out], check=False, env=env, limit=LIMIT)

    def verifies(self, program):
        return commands.run("verifying a signature", ["osslsigncode", "verify", "-CAfile",
                                                      os.path.join(self.certs, "ca.pem"), "-in", program],
                            check=False) == 0

    def test_the_signed_programs_verify_and_a_changed_byte_does_not(self):
        self.assertEqual(self.made.returncode, 0, self.made.stderr)
        self.assertIn("signed by CN = Relauncher Throwaway signer", self.made.stdout.splitlines()[-1])
        unsigned_line = self.release(os.path.join(self.work, "unsigned"), settings.environment(
            RELAUNCHER_SIGN_PKCS12=None, RELAUNCHER_SIGN_PASSWORD_FILE=None), "--from-built-trees")
        self.assertRegex(unsigned_line.stdout.splitlines()[-1], UNSIGNED_LINE)
        for name in programs():
            signed, unsigned = os.path.join(self.signed, name), os.path.join(DIST, name)
            with self.subTest(name):
                self.assertTrue(self.verifies(signed), "the signed program does not verify")
                self.assertFalse(self.verifies(unsigned), "the unsigned program verifies")
                changed = os.path.join(self.work, "changed.exe")
                with open(signed, "rb") as f:
                    data = bytearray(f.read())
                data[CHANGED_BYTE] ^= 0xFF
                with open(changed, "wb") as f:
                    f.write(data)
                self.assertFalse(self.verifies(changed), "it verifies after a byte of its code changed")

    def test_the_password_is_in_no_file(self):
        # The releases and the trees of the programs; their Wine prefixes are
        # none of the release's.
        found = commands.capture("searching for the password", [
            "grep", "-rlF", "-f", os.path.join(self.certs, "password"), "--exclude=password", "--exclude-dir=wine",
            self.signed, DIST, *(trees.tree(p) for p in trees.PROCESSORS.values())], check=False)
        self.assertEqual(found.returncode, 1, f"the password shows up in: {found.stdout[:500]}{found.stderr}")

    def test_the_private_key_reaches_neither_python_nor_a_file(self):
        came_back = []
        real = commands.capture

        def recorded(*arguments, **options):
            done = real(*arguments, **options)
            came_back.extend([done.stdout, done.stderr])
            return done
        work = os.path.join(self.work, "signer")
        with mock.patch.object(commands, "capture", recorded):
            signing.Signer(work, os.path.join(self.certs, "signer.p12"), os.path.join(self.certs, "password"), "")
        self.assertTrue(came_back, "the signer's commands were not seen")
        said = [text for text in came_back if any(k.decode("latin-1") in text for k in CLEAR_KEY)]
        self.assertEqual(said, [], "a private key came back to Python")
        for folder, _, names in os.walk(work):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    data = f.read()
                self.assertFalse(any(k in data for k in CLEAR_KEY), f"{name} holds a private key")


if __name__ == "__main__":
    unittest.main(verbosity=2)
