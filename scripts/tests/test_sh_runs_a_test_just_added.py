#!/usr/bin/python3
"""A test just added to a CMakeLists.txt is there for scripts/test.sh at once:
the trees are built (and so configured again by CMake) before CTest lists
the tests a selection holds, and the verdict comes from CTest's JUnit
report of what ran.

On a small project with this tree's scripts (small_project.py): one host
test at first; then two are added to its CMakeLists.txt, and `test.sh -R` on
the new one, with nothing else run in between, runs it. The failing one,
selected with it, fails the run, named.

  test_sh_runs_a_test_just_added.py     (CTest: scripts.test_sh_runs_a_test_just_added)
"""

import shutil
import tempfile
import unittest

from tests import small_project
from workshop import commands

# Generous: configuring three trees that build nothing takes seconds.
LIMIT = 300
FIRST = ["add_test(NAME host.there_from_the_start COMMAND true)"]
ADDED = ["add_test(NAME host.just_added COMMAND true)", "add_test(NAME host.just_added_and_failing COMMAND false)"]


class TestJustAdded(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="relauncher-test-sh.")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        small_project.make(self.root, FIRST)

    def run_test_sh(self, *arguments):
        done = commands.capture("running the small project's test.sh",
                                small_project.test_sh_command(self.root, *arguments), check=False,
                                env=small_project.environment(), limit=LIMIT)
        return done.returncode, done.stdout + done.stderr

    def test_a_test_added_to_a_cmakelists_runs_at_once(self):
        status, log = self.run_test_sh("-R", r"^host\.there_from_the_start$")
        self.assertEqual(status, 0, log[-3000:])
        self.assertIn("suites: passed: all 1 (on this host)", log)

        small_project.write_host_tests(self.root, FIRST + ADDED)
        for selection, status_wanted, says in [
                (r"^host\.just_added$", 0, "suites: passed: all 1 (on this host)"),
                (r"^host\.just_added", 1, "suites: FAILED: 1 of 2 (host.just_added_and_failing;"),
        ]:
            with self.subTest(selection):
                status, log = self.run_test_sh("-R", selection)
                self.assertEqual(status, status_wanted, log[-3000:])
                self.assertIn(says, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
