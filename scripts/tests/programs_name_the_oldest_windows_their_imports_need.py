#!/usr/bin/python3
"""The programs name the oldest Windows their imports need, and nothing else does.

resources/windows-functions.txt lists every function the shipped programs
import and every Windows function relauncher_start.h calls, with the oldest
Windows that has each. This test holds the tree to it:
- every import of the four programs (read from their import tables) and
  every call of the header (the __imp_ symbols of an object that uses it) is
  a row of the table, so a new import forces a decision there;
- each program's OS and subsystem versions are the newest Windows of the
  table;
- the manifest's supportedOS entries start at that Windows;
- the packagers' guide says "Windows <name> or later" once, naming it.
Then each kind of drift is planted in a copy, and the check must find it.

  programs_name_the_oldest_windows_their_imports_need.py X64_BIN X86_BIN    (CTest: release.programs_name_the_oldest_windows_their_imports_need)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TABLE = os.path.join(ROOT, "resources", "windows-functions.txt")
MANIFEST = os.path.join(ROOT, "resources", "program.manifest.in")
GUIDE = os.path.join(ROOT, "docs", "guide.md")
HEADER = os.path.join(ROOT, "caller", "relauncher_start.h")
PROGRAMS = ("Relauncher.exe", "RelauncherCheck.exe")

# Windows versions by number: their names, and the manifest's supportedOS ids.
WINDOWS = {
    (5, 0): ("2000", None),
    (5, 1): ("XP", None),
    (6, 0): ("Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"),
    (6, 1): ("7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"),
    (6, 2): ("8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"),
    (6, 3): ("8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"),
    (10, 0): ("10", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
}


def read_table(text):
    """{(dll, function): (major, minor) or None} from the table's text."""
    rows = {}
    for line in text.splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        function, dll, oldest = words
        rows[(dll.lower(), function)] = None if oldest == "-" else tuple(int(p) for p in oldest.split("."))
    return rows


def imports(program):
    """{(dll, function)} of a program's import table."""
    pe = pefile.PE(program, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    found = {(entry.dll.decode().lower(), i.name.decode()) for entry in pe.DIRECTORY_ENTRY_IMPORT
             for i in entry.imports}
    pe.close()
    return found


def header_versions(program):
    pe = pefile.PE(program, fast_load=True)
    h = pe.OPTIONAL_HEADER
    versions = ((h.MajorOperatingSystemVersion, h.MinorOperatingSystemVersion),
                (h.MajorSubsystemVersion, h.MinorSubsystemVersion))
    pe.close()
    return versions


def header_calls(header):
    """The Windows functions an application that uses the header imports
    through it: the __imp_ symbols of an object compiled from a use of it."""
    with tempfile.TemporaryDirectory(prefix="relauncher-oldest-") as work:
        source = os.path.join(work, "uses.cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.write('#include "relauncher_start.h"\n'
                    "bool Restart(const std::wstring& tool) {\n"
                    "    return relauncher::StartRelauncher(tool, {L\"x\"}).started();\n}\n")
        obj = os.path.join(work, "uses.o")
        subprocess.run(["x86_64-w64-mingw32-g++-posix", "-std=c++17", "-O1", "-c", "-I", os.path.dirname(header),
                        source, "-o", obj], check=True)
        symbols = subprocess.run(["x86_64-w64-mingw32-nm", "-u", obj], check=True, capture_output=True,
                                 text=True).stdout
    return set(re.findall(r"\b__imp_(\w+)", symbols))


def manifest_ids(text):
    return re.findall(r'<supportedOS Id="(\{[0-9a-f-]+\})"', text)


def guide_statements(text):
    return re.findall(r"Windows (\S+) or later", text)


class Tree:
    """What the check reads, each part replaceable by a planted copy."""

    def __init__(self, programs):
        with open(TABLE, encoding="utf-8") as f:
            self.table = f.read()
        with open(MANIFEST, encoding="utf-8") as f:
            self.manifest = f.read()
        with open(GUIDE, encoding="utf-8") as f:
            self.guide = f.read()
        self.programs = programs          # {label: path}
        self.calls = header_calls(HEADER)


def check(tree):
    """What in TREE disagrees with the table."""
    problems = []
    rows = read_table(tree.table)
    known = [v for v in rows.values() if v]
    if not known:
        return ["the table names no Windows version"]
    oldest = max(known)
    name, manifest_id = WINDOWS.get(oldest, (None, None))
    if name is None:
        problems.append(f"the table's oldest Windows, {oldest[0]}.{oldest[1]}, is none this test knows")

    for label, program in sorted(tree.programs.items()):
        for dll, function in sorted(imports(program) - set(rows)):
            problems.append(f"{label} imports {function} from {dll}, which the table lacks")
        for what, version in zip(("OS", "subsystem"), header_versions(program)):
            if version != oldest:
                problems.append(f"{label}'s {what} version is {version[0]}.{version[1]}, "
                                f"not the table's oldest Windows, {oldest[0]}.{oldest[1]}")
    functions = {function for _, function in rows}
    for function in sorted(tree.calls - functions):
        problems.append(f"relauncher_start.h calls {function}, which the table lacks")

    ids = [i.lower() for i in manifest_ids(tree.manifest)]
    expected = [WINDOWS[v][1] for v in sorted(WINDOWS) if v >= oldest and WINDOWS[v][1]]
    if sorted(ids) != sorted(expected):
        problems.append(f"the manifest supports {', '.join(ids) or 'no Windows'}; "
                        f"from Windows {name} on it should be {', '.join(expected)}")

    said = guide_statements(tree.guide)
    if said != [name]:
        problems.append(f"the guide says Windows {' and '.join(said) or '(nothing)'} or later; "
                        f"it should say Windows {name} or later, once")
    return problems


class OldestWindowsTest(unittest.TestCase):
    programs = {}

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree(cls.programs)
        cls.work = tempfile.mkdtemp(prefix="relauncher-oldest-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_the_tree_holds_to_the_table(self):
        self.assertEqual(len(self.tree.programs), 4)
        self.assertIn("CreateProcessW", self.tree.calls)
        problems = check(self.tree)
        self.assertEqual(problems, [], "\n".join(problems))

    def planted_program(self, label, os_version):
        copy = os.path.join(self.work, label.replace("/", "-"))
        pe = pefile.PE(self.tree.programs[label])
        pe.OPTIONAL_HEADER.MajorOperatingSystemVersion, pe.OPTIONAL_HEADER.MinorOperatingSystemVersion = os_version
        pe.write(copy)
        pe.close()
        return copy

    def test_each_kind_of_drift_is_found(self):
        def without_row(function):
            return lambda t: re.sub(r"^" + function + r"\s.*\n", "", t.table, flags=re.M)

        rows = [
            ("an import the table lacks", "table", without_row("GetTickCount64"),
             "x64/Relauncher.exe imports GetTickCount64 from kernel32.dll, which the table lacks"),
            ("a header call the table lacks", "table", without_row("IsProcessInJob"),
             "relauncher_start.h calls IsProcessInJob, which the table lacks"),
            ("a newer import decided without the programs following", "table",
             lambda t: re.sub(r"^(ShellExecuteW\s+shell32\.dll\s+)5\.1$", r"\g<1>6.1", t.table, flags=re.M),
             "x86/Relauncher.exe's OS version is 6.0, not the table's oldest Windows, 6.1"),
            ("a program that names Windows NT 4", "programs",
             lambda t: dict(t.programs, **{"x86/Relauncher.exe": self.planted_program("x86/Relauncher.exe", (4, 0))}),
             "x86/Relauncher.exe's OS version is 4.0, not the table's oldest Windows, 6.0"),
            ("a manifest that drops Windows Vista", "manifest",
             lambda t: re.sub(r"\s*<!-- Windows Vista -->\s*<supportedOS[^>]*>", "", t.manifest),
             "the manifest supports"),
            ("a guide that names another Windows", "guide",
             lambda t: t.guide.replace("Windows Vista or later", "Windows 7 or later"),
             "the guide says Windows 7 or later; it should say Windows Vista or later, once"),
        ]
        for what, part, plant, says in rows:
            with self.subTest(what):
                planted = Tree.__new__(Tree)
                planted.__dict__.update(self.tree.__dict__)
                setattr(planted, part, plant(self.tree))
                self.assertTrue(getattr(planted, part) != getattr(self.tree, part), f"{what}: nothing planted")
                problems = "\n".join(check(planted))
                self.assertIn(says, problems, f"{what}: the check said:\n{problems}")
                print(f"found: {what}: {says}")


if __name__ == "__main__":
    x64_bin, x86_bin = sys.argv[1:3]
    OldestWindowsTest.programs = {f"{arch}/{name}": os.path.join(folder, name)
                                  for arch, folder in (("x64", x64_bin), ("x86", x86_bin)) for name in PROGRAMS}
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
