#!/usr/bin/python3
"""Once scripts/setup.sh has run, a run needs no network, whatever apt
offers later: the emulated machine is made from the packages the set-up
recorded, and a test run fetches nothing.

After the set-up, apt's candidates change: a preference (APT_CONFIG, in a
folder of this test's own) makes apt offer another version of the
machine's kernel, as an update of the archive would, or none at all where
the archive has only the one. Then, in a network namespace of their own
(unshare -n) and with apt-get, apt-cache and npm first on PATH recording
every call before they run the real ones:
- the machine is made anew, in a cache of this test's own, from the
  recorded packages: the kernel it holds is the recorded one;
- scripts/test.sh runs a host test, on a small project with this tree's
  scripts (small_project.py).
Neither calls apt or npm. Both passing is the point: a run that fetched, or
followed apt's new candidate, would have failed without the network.

  runs_need_no_network_after_set_up.py     (CTest: scripts.runs_need_no_network_after_set_up)
"""

import os
import shutil
import tempfile
import unittest

from debian import deb822

from tests import small_project
from tests.fixtures import cache_with_the_set_up, write_program
from workshop import commands, settings, setup

LIMIT = 600
RECORDED_TOOLS = ("apt-get", "apt-cache", "npm")


def isolated():
    """The command that runs what follows it without a network: a network
    namespace of its own (root's, or a user's own where it is not root)."""
    return ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]


class NoNetworkAfterSetUp(unittest.TestCase):
    def setUp(self):
        self.record = setup.require("tests")
        self.work = tempfile.mkdtemp(prefix="relauncher-offline.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.calls = os.path.join(self.work, "calls")
        self.env = settings.environment(APT_CONFIG=self.apt_config(), PATH=self.recorders() + os.pathsep
                                        + os.environ["PATH"], RELAUNCHER_SKIP_X86_EMULATION="1")

    def recorders(self):
        """apt-get, apt-cache and npm that write each call into the file
        CALLS before they run the real ones."""
        folder = os.path.join(self.work, "bin")
        for tool in RECORDED_TOOLS:
            real = shutil.which(tool) or "false"
            write_program(os.path.join(folder, tool),
                                f'#!/bin/sh\necho "{tool} $*" >>"{self.calls}"\nexec {real} "$@"\n')
        return folder

    def apt_config(self):
        """A configuration of apt whose preferences make another kernel the
        candidate of linux-image-amd64 (or none), checked with apt itself."""
        kernel = next(e for e in self.record["machine"]["packages"] if e["package"] != setup.BUSYBOX)
        shown = commands.output("listing the kernels apt knows", ["apt-cache", "show", setup.KERNEL])
        versions = [p["Version"] for p in deb822.Packages.iter_paragraphs(shown.splitlines())
                    if f"{kernel['package']} (= {kernel['version']})" not in p.get("Depends", "")]
        folder = os.path.join(self.work, "apt")
        os.makedirs(os.path.join(folder, "preferences.d"))
        pin = f"version {versions[0]}" if versions else "version *"
        with open(os.path.join(folder, "preferences"), "w", encoding="utf-8") as f:
            f.write(f"Package: {setup.KERNEL}\nPin: {pin}\nPin-Priority: {1001 if versions else -1}\n")
        config = os.path.join(folder, "apt.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f'Dir::Etc::Preferences "{folder}/preferences";\n'
                    f'Dir::Etc::PreferencesParts "{folder}/preferences.d";\n')
        offered = commands.capture("asking apt", ["apt-cache", "show", "--no-all-versions", setup.KERNEL],
                                   env=settings.environment(APT_CONFIG=config))
        self.assertNotIn(f"{kernel['package']} (= {kernel['version']})", offered.stdout,
                         "the preference did not change apt's candidate of the kernel")
        return config

    def run_offline(self, command, env):
        return commands.capture("running without a network", [*isolated(), *command], check=False, env=env,
                                limit=LIMIT)

    def test_the_machine_and_a_test_run_need_no_network(self):
        own_cache = dict(cache_with_the_set_up(os.path.join(self.work, "cache")), APT_CONFIG=self.env["APT_CONFIG"],
                         PATH=self.env["PATH"])
        made = self.run_offline([settings.PYTHON, "-m", "workshop.machine", "make"], own_cache)
        self.assertEqual(made.returncode, 0, made.stderr[-3000:])
        kernel = next(e for e in self.record["machine"]["packages"] if e["package"] != setup.BUSYBOX)
        with open(os.path.join(made.stdout.strip(), "inputs.txt"), encoding="utf-8") as f:
            self.assertIn(f"{kernel['package']}={kernel['version']} {kernel['sha256']}", f.read())

        project = os.path.join(self.work, "small-project")
        small_project.make(project, ["add_test(NAME host.text_test COMMAND true)"])
        ran = self.run_offline(small_project.test_sh_command(project, "-R", r"^host\.text_test$"), self.env)
        self.assertEqual(ran.returncode, 0, (ran.stdout + ran.stderr)[-3000:])
        self.assertIn("passed: all 1", ran.stderr)

        calls = open(self.calls, encoding="utf-8").read() if os.path.exists(self.calls) else ""
        self.assertEqual(calls, "", "a run called apt or npm")


if __name__ == "__main__":
    unittest.main(verbosity=2)
