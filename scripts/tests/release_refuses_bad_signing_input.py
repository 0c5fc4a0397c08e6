#!/usr/bin/python3
"""Bad signing input gets one line on the error stream and exit code 1
before anything is built, and leaves the release that was there as it was
(the one made for the tests, DIST, copied); an osslsigncode that only the
set-up installs is there for the certificate's check, which follows the
set-up. The cases run side by side.

  release_refuses_bad_signing_input.py DIST
      (CTest: release.refuses_bad_signing_input, in the x64 tree)
"""

import concurrent.futures
import os
import shutil
import sys
import tempfile
import unittest

from tests.fixtures import differing, write_program
from workshop import commands, settings

DIST = sys.argv.pop(1)
LIMIT = 600


def path_without(program, folder):
    """A folder of links to every program on the usual paths but PROGRAM."""
    os.makedirs(folder)
    for directory in ("/usr/local/bin", "/usr/bin", "/bin"):
        for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
            link = os.path.join(folder, name)
            if name != program and not os.path.lexists(link) and os.path.exists(os.path.join(directory, name)):
                os.symlink(os.path.join(directory, name), link)
    return folder


def stand_in_packaging(folder, tools):
    """dpkg-query, sudo and apt-get, first on PATH in FOLDER, for a set-up
    that finds osslsigncode missing and installs it: dpkg's database shows
    it only once apt-get has "installed" it, by a link in TOOLS."""
    installed = os.path.join(folder, "osslsigncode-installed")
    real = shutil.which("dpkg-query")
    for name, text in {
        "dpkg-query": f'#!/bin/sh\nif [ -e {installed} ]; then exec {real} "$@"; fi\n'
                      f"{real} \"$@\" | grep -v '^osslsigncode:'\n",
        "sudo": '#!/bin/sh\nexec "$@"\n',
        "apt-get": f'#!/bin/sh\ncase "$*" in\n    *install*osslsigncode*) ln -sf {shutil.which("osslsigncode")} '
                   f"{tools}/osslsigncode; touch {installed} ;;\nesac\n",
    }.items():
        write_program(os.path.join(folder, name), text)
    return folder


class BadSigningInput(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-bad-signing.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.certs = os.path.join(self.work, "certs")
        commands.run("making throwaway certificates", [os.path.join(settings.ROOT, "testing",
                                                                    "throwaway-certificates.sh"), self.certs])

    def test_bad_input_is_refused_before_the_build_and_keeps_the_release(self):
        c = self.certs
        no_osslsigncode = path_without("osslsigncode", os.path.join(self.work, "path-without-osslsigncode"))
        # The set-up's stand-in installs into a folder of its own: the cases run side by side.
        installed_into = path_without("osslsigncode", os.path.join(self.work, "path-it-installs-into"))
        packaging = stand_in_packaging(os.path.join(self.work, "packaging"), installed_into)
        wrong = f"release: FAILED: cannot open {c}/signer.p12 with the password in {c}/wrong-password: the " \
                "password is wrong, or the file is not PKCS#12"
        # (what, RELAUNCHER_SIGN_PKCS12, RELAUNCHER_SIGN_PASSWORD_FILE, PATH where not the usual, the error
        #  stream's lines before the last, which says why)
        cases = [
            ("wrong password", f"{c}/signer.p12", f"{c}/wrong-password", None, []),
            ("missing certificate file", f"{c}/missing.p12", f"{c}/password", None, []),
            ("certificate file that is a directory", c, f"{c}/password", None, []),
            ("certificate file that is not PKCS#12", f"{c}/ca.pem", f"{c}/password", None, []),
            ("missing password file", f"{c}/signer.p12", f"{c}/missing-password", None, []),
            ("password file without a certificate file", "", f"{c}/password", None, []),
            ("certificate not for code signing", f"{c}/not-for-code-signing.p12", f"{c}/password", None, []),
            ("expired certificate", f"{c}/expired.p12", f"{c}/password", None, []),
            ("osslsigncode missing", f"{c}/signer.p12", f"{c}/password", no_osslsigncode, []),
            # The set-up installs osslsigncode, so the certificate's check
            # that follows gets as far as the password.
            ("osslsigncode installed by the set-up", f"{c}/signer.p12", f"{c}/wrong-password",
             packaging + os.pathsep + installed_into, ["release: installing osslsigncode"]),
        ]
        good = os.path.join(self.work, "good-dist")
        shutil.copytree(DIST, good, symlinks=True)

        def release(case):
            _, p12, password, path, _ = case
            env = settings.environment(RELAUNCHER_SIGN_PKCS12=p12, RELAUNCHER_SIGN_PASSWORD_FILE=password)
            if path:
                # And a set-up record of its own, which the set-up writes.
                env.update(PATH=path, XDG_CACHE_HOME=os.path.join(self.work, f"cache-{len(path)}"))
            return commands.capture("making a release", [os.path.join(settings.ROOT, "scripts", "release.sh"), good],
                                    check=False, env=env, limit=LIMIT)
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            made = list(pool.map(release, cases))
        for (what, p12, password, path, before), done in zip(cases, made):
            with self.subTest(what):
                # Cases side by side wait for each other's set-up, and say so.
                said = [line for line in done.stderr.splitlines() if not line.startswith("release: waiting for ")]
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(said[:-1], before, done.stderr)
                self.assertTrue(said[-1].startswith("release: FAILED: "), done.stderr)
                if path and before:
                    self.assertEqual(said[-1], wrong, "the certificate was not checked with the installed osslsigncode")
                self.assertEqual(done.stdout, "")
                self.assertEqual(differing(DIST, good), [], "the release there changed")
                self.assertEqual([n for n in os.listdir(self.work) if ".partial." in n], [])



if __name__ == "__main__":
    unittest.main(verbosity=2)
