#!/usr/bin/python3
"""A user who is not root sets up through sudo, which asks for the password
on the terminal: the set-up's commands as root stay in the terminal's
session, where every other command of the workshop runs in a session of its
own (which has no terminal).

A user's set-up is played in a terminal of its own (util-linux's script
gives the run a pseudo-terminal), with its user id taken as 1000 and sudo,
apt-get and dpkg replaced by stand-ins first on PATH: sudo, as the real one
does for a password, refuses to run its command unless it can open the
terminal (/dev/tty); apt-get and dpkg only note their calls.

  set_up_asks_sudo_on_the_terminal.py     (CTest: scripts.set_up_asks_sudo_on_the_terminal)
"""

import os
import shlex
import shutil
import sys
import tempfile
import unittest

from tests.fixtures import write_program
from workshop import commands, settings

LIMIT = 120

STAND_INS = {
    "sudo": """#!/bin/sh
if ! (: </dev/tty) 2>/dev/null; then
    echo "sudo: a terminal is required to read the password" >&2
    exit 1
fi
echo "sudo on a terminal: $*" >>"$CALLS"
exec "$@"
""",
    "apt-get": """#!/bin/sh
echo "apt-get $*" >>"$CALLS"
""",
    "dpkg": """#!/bin/sh
echo "dpkg $*" >>"$CALLS"
""",
}

# The set-up's installation, as a user whose id is 1000.
INSTALL = """
import os
from workshop import commands, setup
os.geteuid = lambda: 1000
commands.main(lambda argv: setup.install(["wine32:i386"], ["qemu-system-x86"]), "setup")
"""


class SudoOnTheTerminal(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-sudo.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        folder = os.path.join(self.work, "bin")
        for name, text in STAND_INS.items():
            write_program(os.path.join(folder, name), text)
        self.calls = os.path.join(self.work, "calls")
        self.env = settings.environment(PATH=folder + os.pathsep + os.environ["PATH"], CALLS=self.calls)

    def test_each_command_as_root_goes_through_sudo_on_the_terminal(self):
        install = " ".join(shlex.quote(w) for w in [settings.PYTHON, "-c", INSTALL])
        typescript = os.path.join(self.work, "typescript")
        done = commands.capture("a user's set-up in a terminal", ["script", "-qec", install, typescript],
                                check=False, env=self.env, limit=LIMIT)
        with open(typescript, encoding="utf-8", errors="replace") as f:
            said = f.read()
        self.assertEqual(done.returncode, 0, said)
        self.assertNotIn("a terminal is required", said)
        with open(self.calls, encoding="utf-8") as f:
            calls = f.read().splitlines()
        as_root = [c.removeprefix("sudo on a terminal: ") for c in calls if c.startswith("sudo on a terminal: ")]
        self.assertEqual(as_root, [
            "dpkg --add-architecture i386",
            "apt-get update -qq",
            "apt-get install -y -qq wine32:i386",
            "apt-get install -y -qq --no-install-recommends qemu-system-x86",
        ], "\n".join(calls))


if __name__ == "__main__":
    sys.exit(0 if unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result.wasSuccessful() else 1)
