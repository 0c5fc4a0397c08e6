#!/usr/bin/python3
"""A release of version N is refused when its notes (NEWS.md) do not match
it: changes listed as "Unreleased", which would ship under N unnamed, or no
section for N at all. The tree's own NEWS.md matches the version it builds.

  release_refuses_notes_that_do_not_match.py     (CTest: scripts.release_refuses_notes_that_do_not_match)
"""

import os
import unittest

from workshop import release, settings

HEAD = "# News\n\nWhat each version brings.\n\n"

# (what, NEWS.md's text, the version released, what the refusal says or None)
CASES = [
    ("the version's section, nothing unreleased", HEAD + "## 1.1.0\n\n- A change.\n\n## 1.0.0\n\n- First.\n",
     "1.1.0", None),
    ("an empty Unreleased section above it", HEAD + "## Unreleased\n\n## 1.1.0\n\n- A change.\n", "1.1.0", None),
    ("changes listed as Unreleased", HEAD + "## Unreleased\n\n- A change.\n\n## 1.0.0\n\n- First.\n", "1.0.0",
     'NEWS.md lists changes as "Unreleased": name their version, 1.0.0 if it is this one'),
    ("changes listed as Unreleased, with a star", HEAD + "## Unreleased\n\n* A change.\n\n## 1.1.0\n\n- Next.\n",
     "1.1.0", 'NEWS.md lists changes as "Unreleased"'),
    ("no section for the version", HEAD + "## 1.0.0\n\n- First.\n", "1.0.1",
     'NEWS.md has no section "## 1.0.1" for this release'),
    ("a version only in the text", HEAD + "## 1.0.0\n\n- First; 1.0.1 comes later.\n", "1.0.1",
     'NEWS.md has no section "## 1.0.1" for this release'),
]


class ReleaseNotes(unittest.TestCase):
    def test_notes_that_do_not_match_the_version_are_refused(self):
        for what, text, version, says in CASES:
            with self.subTest(what):
                problem = release.news_problem(text, version)
                if says is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIsNotNone(problem, "not refused")
                    self.assertIn(says, problem)

    def test_the_trees_notes_match_the_version_it_builds(self):
        with open(os.path.join(settings.ROOT, "NEWS.md"), encoding="utf-8") as f:
            self.assertIsNone(release.news_problem(f.read(), release.version()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
