#!/usr/bin/python3
"""scripts/test.sh with a selection that holds no test (a pattern CTest cannot
read, a name no test has) fails and says why, before it starts Wine or the
emulated machine; a selection of one tree's test alone still runs it.

On a small project with this tree's scripts (small_project.py), whose host
tree has one test: test.sh builds its trees, never the ones this test runs in.

  test_sh_fails_on_an_empty_selection.py   (CTest: scripts.test_sh_fails_on_an_empty_selection)
"""

import re
import shutil
import tempfile
import unittest

from tests import small_project
from workshop import commands

# A run that takes longer has hung: the small project builds nothing.
LIMIT = 300


class EmptySelectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="relauncher-test-sh-empty.")
        small_project.make(cls.root, ["add_test(NAME host.text_test COMMAND true)"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_test_sh(self, *arguments):
        done = commands.capture("running test.sh", small_project.test_sh_command(self.root, *arguments), check=False,
                                env=small_project.environment(), limit=LIMIT)
        return done.returncode, done.stdout + done.stderr

    def test_a_selection_of_nothing_fails_and_says_why(self):
        for pattern in ("[", "no_such_test"):
            with self.subTest(pattern):
                status, log = self.run_test_sh("-R", pattern)
                self.assertNotEqual(status, 0, log[-2000:])
                self.assertRegex(log, r"test\.sh: FAILED: no test to run( \([^)]*\))?; the arguments select none: -R "
                                      + re.escape(pattern) + "\n")
                self.assertIsNone(re.search(r"Test +#|x86-machine", log),
                                  f"it went on after it found nothing to run:\n{log}")

    def test_one_host_test_runs_alone(self):
        status, log = self.run_test_sh("-R", r"^host\.text_test$")
        self.assertEqual(status, 0, log[-3000:])
        self.assertRegex(log, r"(?m)100% tests passed, 0 tests failed out of 1$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
