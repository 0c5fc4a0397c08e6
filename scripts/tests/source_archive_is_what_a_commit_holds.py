#!/usr/bin/python3
"""The release's source is what a commit holds.

On small git repositories of this test's own:
- the source is the files git tracks: not an untracked file, not an ignored
  one (a secret.txt that .gitignore names), not one deleted in the tree;
- what no commit holds (a changed, a new, an untracked, a deleted file) is
  listed as git status gives it, and a clean checkout lists nothing;
- git failing stops the listing with git's own message ("dubious
  ownership", for a repository of another user): nothing falls back to
  walking the tree, which would pack the ignored secret;
- a tree without .git (an unpacked source archive) is every file but what
  builds and releases write into it.
And the release itself, on a clone of this tree with a stray file: it stops
before anything is set up or built, naming the file. With
RELAUNCHER_RELEASE_UNCOMMITTED=1 it would go on; its bill of materials then
says what it was made from, which is shown on the bill alone.

  source_archive_is_what_a_commit_holds.py     (CTest: scripts.source_archive_is_what_a_commit_holds)
"""

import json
import os
import pwd
import shutil
import tempfile
import unittest

from review import bill_of_materials
from workshop import commands, release, settings, source_archive

LIMIT = 300


def fixture_git(root, *arguments):
    commands.run("making a fixture repository", ["git", "-C", root, "-c", "user.name=Test", "-c", "user.email=t@t",
                                                 *arguments])


def write_files(root, files):
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)) or root, exist_ok=True)
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(text)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-source.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.repo = os.path.join(self.work, "repo")
        os.makedirs(self.repo)
        fixture_git(self.repo, "init", "-q")
        write_files(self.repo, {".gitignore": "secret.txt\nbuild/\n", "a.txt": "a\n", "src/b.cpp": "b\n",
                          "gone.txt": "gone\n"})
        fixture_git(self.repo, "add", "-A")
        fixture_git(self.repo, "commit", "-q", "-m", "fixture")


class TheSourceIsWhatGitTracks(Fixture):
    def test_tracked_files_only(self):
        write_files(self.repo, {"secret.txt": "a password\n", "stray.txt": "not committed\n", "build/x.o": "\n"})
        os.remove(os.path.join(self.repo, "gone.txt"))
        self.assertEqual(source_archive.files(self.repo), [".gitignore", "a.txt", "src/b.cpp"])

    def test_what_no_commit_holds_is_listed(self):
        self.assertEqual(source_archive.uncommitted(self.repo), [])
        write_files(self.repo, {"a.txt": "changed\n", "stray.txt": "new\n", "secret.txt": "ignored\n"})
        os.remove(os.path.join(self.repo, "gone.txt"))
        write_files(self.repo, {"added.txt": "added\n"})
        fixture_git(self.repo, "add", "added.txt")
        self.assertEqual(sorted(source_archive.uncommitted(self.repo)),
                         ["?? stray.txt", "A added.txt", "D gone.txt", "M a.txt"])

    def test_a_tree_without_git_is_every_file_but_what_builds_write(self):
        tree = os.path.join(self.work, "unpacked")
        write_files(tree, {"a.txt": "a\n", "src/b.cpp": "b\n", "build/x.o": "\n", "dist/x.zip": "\n",
                     ".dist.partial.x1/x.zip": "\n", "scripts/__pycache__/m.pyc": "\n"})
        self.assertEqual(source_archive.files(tree), ["a.txt", "src/b.cpp"])
        self.assertIsNone(source_archive.uncommitted(tree))

    def test_git_failing_stops_with_its_message(self):
        if os.geteuid() != 0:
            self.skipTest("only root can give the repository to another user")
        write_files(self.repo, {"secret.txt": "a password\n"})
        nobody = pwd.getpwnam("nobody")
        for folder, dirs, names in os.walk(self.repo):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + names]:
                os.lchown(name, nobody.pw_uid, nobody.pw_gid)
        # A HOME without a safe.directory that would let it pass.
        env_home = os.environ.get("HOME")
        os.environ["HOME"] = self.work
        try:
            for listing in (source_archive.files, source_archive.uncommitted):
                with self.subTest(listing.__name__), self.assertRaises(commands.StepFailed) as stopped:
                    listing(self.repo)
                self.assertIn("dubious ownership", str(stopped.exception))
        finally:
            os.environ["HOME"] = env_home or ""


class TheReleaseStopsOnWhatNoCommitHolds(unittest.TestCase):
    def test_a_stray_file_stops_it_before_anything_is_built(self):
        work = tempfile.mkdtemp(prefix="relauncher-release-source.")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        clone = os.path.join(work, "clone")
        commands.run("cloning this tree", ["git", "clone", "-q", "--no-hardlinks", settings.ROOT, clone])
        write_files(clone, {"stray.txt": "not committed\n"})
        env = {k: v for k, v in os.environ.items() if k != "RELAUNCHER_RELEASE_UNCOMMITTED"}
        done = commands.capture("making a release", [os.path.join(clone, "scripts", "release.sh"),
                                                     os.path.join(work, "dist")], check=False, env=env, limit=LIMIT)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("the tree has changes that no commit holds (?? stray.txt)", done.stderr)
        self.assertIn("RELAUNCHER_RELEASE_UNCOMMITTED=1", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(clone, "build")), "it built before it stopped")
        self.assertFalse(os.path.exists(os.path.join(work, "dist")), "it wrote a release")

    def test_the_bill_of_materials_says_what_the_release_was_made_from(self):
        stage = tempfile.mkdtemp(prefix="relauncher-stage.")
        self.addCleanup(shutil.rmtree, stage, ignore_errors=True)
        write_files(stage, {"README.txt": "guide\n"})
        for note, properties in [(None, None),
                                 (release.UNCOMMITTED_NOTE,
                                  [{"name": "relauncher:source", "value": release.UNCOMMITTED_NOTE}])]:
            with self.subTest(note=note):
                bom = json.loads(bill_of_materials.sbom(stage, "1.2.3", 0, {}, set(), note))
                self.assertEqual(bom["metadata"].get("properties"), properties)


if __name__ == "__main__":
    unittest.main(verbosity=2)
