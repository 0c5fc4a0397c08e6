#!/usr/bin/python3
"""The documents say nothing the tree contradicts.

Read against the tree as it is (the build trees configured, as scripts/test.sh
leaves them):
- every RELAUNCHER_* setting that a script, a CMake file or a test program
  reads is a row of CONTRIBUTING.md's table of settings, and every row is
  read somewhere;
- every path of the repository that a document names (as `code` or as a
  link) exists, and the packagers' guide, which ships in the zip, names none;
- every test name, or prefix of names, that a document names is one CTest
  lists;
- the DLLs the documents say each program imports are those of
  resources/system-dlls.txt, which the programs' property test expects.
Then each kind of stale statement is planted in a copy of a document, and
the check must find it.

  documents_test.py [unittest arguments]     (CTest: docs.statements_match_the_tree)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIPPED = {".git", "build", "dist", "node_modules"}
TREES = ("host", "windows", "windows64")
TEST_PREFIXES = ("host", "x86", "x64", "release", "caller", "scripts", "docs")
SETTING = r"RELAUNCHER_[A-Z0-9_]+"
READS = {
    "shell": [re.compile(r"\$\{?(" + SETTING + ")")],
    "cmake": [re.compile(r"option\((" + SETTING + ")"), re.compile(r"set\((" + SETTING + r")\s[^)]*\bCACHE\b"),
              re.compile(r"\$ENV\{(" + SETTING + r")\}"), re.compile(r"DEFINED (" + SETTING + ")")],
    "c++": [re.compile(r'getenv\("(' + SETTING + r')"\)')],
}


def documents(root=ROOT):
    """{path relative to the root: text} of the project's documents."""
    names = ["README.md", "CONTRIBUTING.md"] + sorted(
        os.path.join("docs", n) for n in os.listdir(os.path.join(root, "docs")) if n.endswith(".md"))
    found = {}
    for name in names:
        with open(os.path.join(root, name), encoding="utf-8") as f:
            found[name] = f.read()
    return found


def source_files(root=ROOT):
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED]
        for name in names:
            yield os.path.relpath(os.path.join(folder, name), root)


def kind_of(path):
    name = os.path.basename(path)
    if name.endswith(".sh") or path.startswith(("scripts/", ".ci/")) and "." not in name:
        return "shell"
    if name == "CMakeLists.txt" or name.endswith(".cmake"):
        return "cmake"
    if name.endswith((".cpp", ".h")):
        return "c++"
    return None


class Tree:
    """What the documents are held to."""

    def __init__(self, root=ROOT):
        self.root = root
        self.read = {}   # setting: the files that read it
        for path in source_files(root):
            kind = kind_of(path)
            if not kind:
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for pattern in READS[kind]:
                for setting in pattern.findall(text):
                    self.read.setdefault(setting, set()).add(path)
        self.tests = set()
        for tree in TREES:
            folder = os.path.join(root, "build", tree)
            if not os.path.isfile(os.path.join(folder, "CTestTestfile.cmake")):
                raise RuntimeError(f"build/{tree} is not configured: run scripts/test.sh, or cmake --preset {tree}")
            listing = subprocess.run(["ctest", "--test-dir", folder, "-N"], capture_output=True, text=True,
                                     check=True).stdout
            self.tests |= set(re.findall(r"Test +#\d+: (\S+)", listing))
        # Tests a script adds to a CTest run of its own.
        with open(os.path.join(root, "scripts", "run-x86-suites.sh"), encoding="utf-8") as f:
            self.tests |= set(re.findall(r"^gate=(\S+)", f.read(), re.M))
        self.dlls = {}
        with open(os.path.join(root, "resources", "system-dlls.txt"), encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if words and not words[0].startswith("#"):
                    self.dlls[words[0]] = set(words[1:])
        self.top = set(os.listdir(root)) - SKIPPED


def code_spans(text):
    """The `code` spans of a Markdown text outside its fenced blocks."""
    outside = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.findall(r"`([^`\n]+)`", outside)


def settings_table(text):
    """The settings the rows of CONTRIBUTING.md's table name (first cell)."""
    section = text.split("\n## Settings", 1)[1].split("\n## ", 1)[0]
    named = set()
    for line in section.splitlines():
        if line.startswith("| `RELAUNCHER_"):
            named |= set(re.findall(r"`(" + SETTING + ")`", line.split("|")[1]))
    return named


def check(docs, tree):
    """The stale statements of DOCS ({name: text}) against TREE."""
    problems = []

    table = settings_table(docs["CONTRIBUTING.md"])
    for setting in sorted(set(tree.read) - table):
        problems.append(f"CONTRIBUTING.md: the table of settings lacks {setting}, "
                        f"which {', '.join(sorted(tree.read[setting]))} read")
    for setting in sorted(table - set(tree.read)):
        problems.append(f"CONTRIBUTING.md: the table of settings names {setting}, which nothing reads")

    for name, text in docs.items():
        here = os.path.dirname(name)
        links = [os.path.normpath(os.path.join(here, t)) for t in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", text)]
        spans = [s.rstrip("/") for s in code_spans(text)
                 if re.fullmatch(r"\.?[\w.-]+(/[\w.-]+)+/?|[\w.-]+\.(md|txt|sh|py|cmake|json)|LICENSE", s)
                 and s.split("/")[0] in tree.top]
        named = sorted(set(links + spans))
        source_paths = [p for p in named if "/" in p]
        if name == "docs/guide.md" and source_paths:
            problems.append(f"{name} ships in the zip, which lacks the files it names: {', '.join(source_paths)}")
        for path in named:
            if not os.path.exists(os.path.join(tree.root, path)):
                problems.append(f"{name}: names {path}, which the tree does not hold")

        for span in code_spans(text):
            if not re.fullmatch(r"(" + "|".join(TEST_PREFIXES) + r")\.([A-Za-z_][\w.]*)?", span) or \
                    re.search(r"\.(sh|py|md|txt|cmake|json|exe|dll|h|cpp)$", span):
                continue
            if not any(t == span or t.startswith(span if span.endswith(".") else span + ".") for t in tree.tests):
                problems.append(f"{name}: names the test {span}, which CTest does not list")

        for row in re.findall(r"^\|[^\n]*\.dll[^\n]*$", text, re.M):
            cells = row.split("|")
            program = re.fullmatch(r"\s*`([\w]+\.exe)`\s*", cells[1])
            if program and program.group(1) in tree.dlls:
                said = set(re.findall(r"\w+\.dll", row))
                if said != tree.dlls[program.group(1)]:
                    problems.append(f"{name}: says {program.group(1)} imports {', '.join(sorted(said))}; "
                                    f"it imports {', '.join(sorted(tree.dlls[program.group(1)]))}")
        imported = set().union(*tree.dlls.values())
        for dll in sorted(set(re.findall(r"\b[a-z0-9]+\.dll\b", text, re.I))):
            if dll.lower() not in imported:
                problems.append(f"{name}: names {dll}, which no program imports")
    return problems


class DocumentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()

    def test_the_documents_match_the_tree(self):
        problems = check(documents(), self.tree)
        self.assertEqual(problems, [], "\n".join(problems))

    def test_a_stale_statement_of_each_kind_is_found(self):
        rows = [
            ("a setting that nothing reads", "CONTRIBUTING.md",
             lambda t: t.replace("| `RELAUNCHER_CCACHE` |", "| `RELAUNCHER_NO_SUCH_SETTING` |"),
             "names RELAUNCHER_NO_SUCH_SETTING, which nothing reads"),
            ("a setting that a script reads and no row names", "CONTRIBUTING.md",
             lambda t: re.sub(r"^\| `RELAUNCHER_HIDE_WINE32` \|.*\n", "", t, flags=re.M),
             "lacks RELAUNCHER_HIDE_WINE32, which scripts/wine-env.sh read"),
            ("a script that is gone", "docs/testing.md",
             lambda t: t + "\nSee `scripts/no-such-script.sh`.\n",
             "names scripts/no-such-script.sh, which the tree does not hold"),
            ("a link to a document that is gone", "README.md",
             lambda t: t + "\nSee [the old notes](docs/old-notes.md).\n",
             "names docs/old-notes.md, which the tree does not hold"),
            ("a source path in the guide", "docs/guide.md",
             lambda t: t + "\nThe header is `caller/relauncher_start.h`.\n",
             "ships in the zip, which lacks the files it names: caller/relauncher_start.h"),
            ("a test that is gone", "CONTRIBUTING.md",
             lambda t: t + "\nRun `x64.no_such_test`.\n",
             "names the test x64.no_such_test, which CTest does not list"),
            ("a prefix no test has", "docs/testing.md",
             lambda t: t + "\nRun `-R` with `release.gone.`\n",
             "names the test release.gone., which CTest does not list"),
            ("a DLL list that lost one", "docs/guide.md",
             lambda t: t.replace("| `Relauncher.exe` | `advapi32.dll`, ", "| `Relauncher.exe` | "),
             "says Relauncher.exe imports kernel32.dll, msvcrt.dll, shell32.dll, user32.dll; it imports advapi32.dll"),
            ("a DLL no program imports", "docs/guide.md",
             lambda t: t + "\nIt also needs `gdi32.dll`.\n",
             "names gdi32.dll, which no program imports"),
        ]
        real = documents()
        for what, name, plant, says in rows:
            with self.subTest(what):
                planted = dict(real)
                planted[name] = plant(real[name])
                self.assertNotEqual(planted[name], real[name], f"{what}: nothing was planted")
                problems = "\n".join(check(planted, self.tree))
                self.assertIn(says, problems, f"{what}: the check said:\n{problems}")
                print(f"found: {what}: {says}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
