#!/usr/bin/python3
"""The programs name the oldest Windows their imports need, and nothing else does.

resources/windows-functions.txt lists every function the shipped programs
import, every function their code binds at run time by name, and every
Windows function relauncher_start.h calls, with how it is taken, the
processors that use it, the oldest Windows that has it and the page that
says so. This test holds the tree to it:
- every row is whole: "import" or "bound", a processor of x86, x64 or both, a
  Windows version this test knows or "-", a learn.microsoft.com page ("-" in
  msvcrt.dll only), no row twice, no "-" outside msvcrt.dll but on a row of
  x64 alone, and no "import" row newer than Windows Vista, the programs'
  oldest (a newer function must be bound at run time);
- for each processor, every import of its two programs (read from their
  import tables) and every call of the header in an application of that
  processor (the __imp_ symbols of an object its compiler makes from a use of
  the header) is an "import" row for that processor, and every such row is
  one of them;
- every name the shipped code (restart/, platform/, check/, text/ and the
  header, their tests left out) passes to GetProcAddress, directly or
  through the platform layer's FindProcedure, is a string literal and a
  "bound" row of both processors, and every "bound" row is one of them;
- each program's OS and subsystem versions are the newest Windows of the
  "import" rows;
- the manifest's supportedOS list runs from the newest Windows down to that
  one, its last entry, and names none older;
- the packagers' guide says "Windows <name> or later" once, naming it.
Then each kind of drift is planted in a copy, and the check must find it.

  programs_name_the_oldest_windows_their_imports_need.py X64_BIN X86_BIN    (CTest: release.programs_name_the_oldest_windows_their_imports_need)
"""

import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pefile

from workshop.settings import ROOT
TABLE = os.path.join(ROOT, "resources", "windows-functions.txt")
# The code that ships: what the programs are built from, and the header.
SHIPPED_FOLDERS = ("restart", "platform", "check", "text")
SHIPPED_HEADER = os.path.join("caller", "relauncher_start.h")
# The platform layer's one wrapper of GetProcAddress: its own call passes on
# its parameter, and every call of the wrapper is held to a literal instead.
WRAPPER = ("platform/windows_platform.cpp", "FindProcedure", "name")
MANIFEST = os.path.join(ROOT, "resources", "program.manifest.in")
GUIDE = os.path.join(ROOT, "docs", "guide.md")
HEADER = os.path.join(ROOT, "caller", "relauncher_start.h")
PROGRAMS = ("Relauncher.exe", "RelauncherCheck.exe")

# The processors, with the prefix of the cross tools that build for each.
PROCESSORS = {"x86": "i686-w64-mingw32", "x64": "x86_64-w64-mingw32"}
ON = {"x86": frozenset({"x86"}), "x64": frozenset({"x64"}), "both": frozenset(PROCESSORS)}
HOW = ("import", "bound")

# Windows versions by number: their names, and the manifest's supportedOS ids.
WINDOWS = {
    (4, 0): ("NT 4.0", None),
    (5, 0): ("2000", None),
    (5, 1): ("XP", None),
    (6, 0): ("Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"),
    (6, 1): ("7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"),
    (6, 2): ("8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"),
    (6, 3): ("8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"),
    (10, 0): ("10", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
}
SUPPORTED_OS = {manifest_id: version for version, (_, manifest_id) in WINDOWS.items() if manifest_id}
# The oldest Windows the programs run on: no import may need a newer one.
PROGRAMS_OLDEST = (6, 0)
SOURCES = "https://learn.microsoft.com/"
# The one DLL whose exports no page gives a Windows version to.
UNDATED_DLL = "msvcrt.dll"

Row = collections.namedtuple("Row", "how on oldest source")


def run_checked(step, command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{step}: {' '.join(command)} exited with {result.returncode}:\n{result.stderr}")
    return result.stdout


def read_table(text):
    """({(dll, function): Row}, problems) from the table's text."""
    rows, problems = {}, []
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if len(words) != 6:
            problems.append(f"the table's row {number} has {len(words)} fields, not function, DLL, how, "
                            f"processors, oldest Windows and source")
            continue
        function, dll, how, on, oldest, source = words
        dll = dll.lower()
        what = f"{dll}'s {function} (the table's row {number})"
        if how not in HOW:
            problems.append(f"{what} is taken by {how}, neither {' nor '.join(HOW)}")
            continue
        if on not in ON:
            problems.append(f"{what} is for {on}, none of {', '.join(ON)}")
            continue
        version = None
        if oldest != "-":
            version = tuple(int(p) for p in oldest.split(".")) if re.fullmatch(r"\d+\.\d+", oldest) else None
            if version not in WINDOWS:
                problems.append(f"{what} needs Windows {oldest}, which this test does not know")
                continue
        if source == "-" and dll != UNDATED_DLL:
            problems.append(f"{what} names no page; only {UNDATED_DLL}'s exports may")
        elif source != "-" and not source.startswith(SOURCES):
            problems.append(f"{what} names {source}, not a page of {SOURCES}")
        if version is None and dll != UNDATED_DLL and ON[on] != ON["x64"]:
            problems.append(f"{what} has no Windows version but is not x64's alone, where every Windows has it")
        if how == "import" and version and version > PROGRAMS_OLDEST:
            problems.append(f"{what} is imported but needs Windows {windows_name(version)}, newer than Windows "
                            f"{windows_name(PROGRAMS_OLDEST)}, the programs' oldest: only a function bound at "
                            f"run time may")
        if (dll, function) in rows:
            problems.append(f"{what} is listed twice")
        rows[(dll, function)] = Row(how, ON[on], version, source)
    return rows, problems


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
    """{processor: the Windows functions an application of that processor
    imports through the header}: the __imp_ symbols of an object its compiler
    makes from a use of it."""
    calls = {}
    with tempfile.TemporaryDirectory(prefix="relauncher-oldest-") as work:
        source = os.path.join(work, "uses.cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.write('#include "relauncher_start.h"\n'
                    "bool Restart(const std::wstring& tool) {\n"
                    "    return relauncher::StartRelauncher(tool, {L\"x\"}).started();\n}\n")
        for processor, tools in PROCESSORS.items():
            obj = os.path.join(work, f"uses-{processor}.o")
            run_checked(f"compiling a use of the header for {processor}",
                [f"{tools}-g++-posix", "-std=c++17", "-O1", "-c", "-I", os.path.dirname(header), source, "-o", obj])
            # POSIX form: one "name type" line per undefined symbol.
            symbols = run_checked(f"listing the {processor} object's symbols", [f"{tools}-nm", "-u", "-P", obj])
            names = set()
            for line in symbols.splitlines():
                name = line.split()[0]
                if not name.startswith("__imp_"):
                    continue
                name = name[len("__imp_"):]
                if processor == "x86":
                    # i686 decorates a __stdcall name: _Name@bytes.
                    name = name[1:].partition("@")[0]
                names.add(name)
            calls[processor] = names
    return calls


def shipped_sources():
    """{path from the root: text} of the shipped code: the programs' sources
    and the header, without the tests and fuzz targets beside them."""
    sources = {}
    for folder in SHIPPED_FOLDERS:
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if name.endswith((".cpp", ".h")) and not name.endswith(("_test.cpp", "_fuzzer.cpp")):
                with open(os.path.join(ROOT, folder, name), encoding="utf-8") as f:
                    sources[f"{folder}/{name}"] = f.read()
    with open(os.path.join(ROOT, SHIPPED_HEADER), encoding="utf-8") as f:
        sources[SHIPPED_HEADER.replace(os.sep, "/")] = f.read()
    return sources


def without_comments(code):
    """C++ code with its comments blanked out, string and character literals
    kept whole, so that a name in a comment is no call."""
    out, i = [], 0
    literal = re.compile(r'(?:u8|[uUL])?"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')
    while i < len(code):
        if code.startswith("//", i):
            end = code.find("\n", i)
            i = len(code) if end < 0 else end
        elif code.startswith("/*", i):
            end = code.find("*/", i + 2)
            i = len(code) if end < 0 else end + 2
            out.append(" ")
        else:
            match = literal.match(code, i)
            if match and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
                out.append(match.group())
                i = match.end()
            else:
                out.append(code[i])
                i += 1
    return "".join(out)


def call_arguments(code, open_paren):
    """The top-level arguments of the call whose "(" is at OPEN_PAREN."""
    arguments, depth, start = [], 0, open_paren + 1
    for i in range(open_paren, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                arguments.append(code[start:i].strip())
                return arguments
        elif c == "," and depth == 1:
            arguments.append(code[start:i].strip())
            start = i + 1
    return arguments


def bound_names(sources):
    """({name: [path]}, problems): the names the shipped code passes to
    GetProcAddress, directly or through the platform layer's wrapper, each
    with the files that pass it; a name that is not a string literal is a
    problem, but for the wrapper's own call."""
    names, problems = {}, []
    wrapper_path, wrapper, parameter = WRAPPER
    for path, text in sorted(sources.items()):
        code = without_comments(text)
        for call in re.finditer(r"\b(GetProcAddress|" + wrapper + r")\s*\(", code):
            before = code[:call.start()].rstrip()
            if call.group(1) == wrapper and re.search(r"\bProcedure$", before):
                continue   # the wrapper's declaration or definition
            arguments = call_arguments(code, call.end() - 1)
            name = arguments[1] if len(arguments) == 2 else ", ".join(arguments)
            literal = re.fullmatch(r'"([A-Za-z_][A-Za-z0-9_]*)"', name)
            if literal:
                names.setdefault(literal.group(1), []).append(path)
            elif not (path == wrapper_path and call.group(1) == "GetProcAddress" and name == parameter):
                problems.append(f"{path} passes GetProcAddress a name that is not a string literal: {name}, so "
                                f"the table cannot be held to it")
    return names, problems


def manifest_ids(text):
    return re.findall(r'<supportedOS Id="(\{[0-9a-fA-F-]+\})"', text)


def guide_statements(text):
    return re.findall(r"Windows (\S+) or later", text)


def windows_name(version):
    return WINDOWS[version][0]


class Imports:
    """What the check reads, each part replaceable by a planted copy."""

    def __init__(self, programs):
        with open(TABLE, encoding="utf-8") as f:
            self.table = f.read()
        with open(MANIFEST, encoding="utf-8") as f:
            self.manifest = f.read()
        with open(GUIDE, encoding="utf-8") as f:
            self.guide = f.read()
        self.programs = programs          # {"x86/Relauncher.exe": path, ...}
        self.calls = header_calls(HEADER)  # {processor: {function}}
        self.sources = shipped_sources()   # {path: text}


def check_processor(processor, rows, tree):
    """What of one processor's programs and header calls disagrees with its rows."""
    problems = []
    listed = {key for key, row in rows.items() if processor in row.on and row.how == "import"}
    imported = set()
    for label, program in sorted(tree.programs.items()):
        if label.split("/")[0] != processor:
            continue
        found = imports(program)
        imported |= found
        for dll, function in sorted(found - listed):
            other = rows.get((dll, function))
            if other and other.how != "import":
                where = "lists as bound at run time"
            else:
                where = f"lists for {'/'.join(sorted(other.on))} only" if other else "lacks"
            problems.append(f"{label} imports {function} from {dll}, which the table {where}")
    calls = tree.calls[processor]
    listed_functions = {function for _, function in listed}
    for function in sorted(calls - listed_functions):
        others = sorted({p for (_, f), row in rows.items() if f == function for p in row.on})
        where = f"lists for {'/'.join(others)} only" if others else "lacks"
        problems.append(f"relauncher_start.h calls {function} in {processor} applications, which the table {where}")
    for dll, function in sorted(listed - imported):
        if function not in calls:
            problems.append(f"the table lists {function} from {dll} for {processor}, which no {processor} program "
                            f"imports and relauncher_start.h does not call there")
    return problems


def check_manifest(text, oldest):
    """What of the manifest's supportedOS list is not the newest Windows down to OLDEST."""
    problems = []
    name = windows_name(oldest)
    listed = []
    for manifest_id in manifest_ids(text):
        version = SUPPORTED_OS.get(manifest_id.lower())
        if version is None:
            problems.append(f"the manifest names the supportedOS {manifest_id}, which this test does not know")
        else:
            listed.append(version)
    if not listed:
        return problems + ["the manifest names no Windows it supports"]
    for version in sorted(v for v in listed if v < oldest):
        problems.append(f"the manifest names Windows {windows_name(version)}, older than the programs' oldest "
                        f"Windows, {name}")
    if min(listed) > oldest:
        problems.append(f"the manifest's oldest Windows is {windows_name(min(listed))}, not the programs' oldest "
                        f"Windows, {name}")
    for version in sorted(v for v in SUPPORTED_OS.values() if v >= oldest and v not in listed):
        problems.append(f"the manifest leaves out Windows {windows_name(version)}, on which the programs run")
    if listed != sorted(listed, reverse=True):
        problems.append("the manifest does not list the newest Windows first and the oldest last: "
                        + ", ".join(windows_name(v) for v in listed))
    return problems


def check_bound(rows, sources):
    """What of the names the shipped code binds at run time disagrees with
    the "bound" rows."""
    names, problems = bound_names(sources)
    bound = {function: (dll, row) for (dll, function), row in rows.items() if row.how == "bound"}
    for function, paths in sorted(names.items()):
        where = ", ".join(sorted(set(paths)))
        dll, row = bound.get(function, (None, None))
        if row is None:
            other = [r for (_, f), r in rows.items() if f == function]
            says = "lists as imported only" if other else "lacks"
            problems.append(f"the shipped code binds {function} at run time ({where}), which the table {says}")
        elif row.on != ON["both"]:
            problems.append(f"the shipped code binds {function} at run time ({where}) on both processors, which "
                            f"the table lists for {'/'.join(sorted(row.on))} only")
    for function, (dll, row) in sorted(bound.items()):
        if function not in names:
            problems.append(f"the table lists {function} from {dll} as bound at run time, which no shipped code "
                            f"binds")
    return problems


def drifts(tree):
    """What in TREE disagrees with the table."""
    rows, problems = read_table(tree.table)
    known = [row.oldest for row in rows.values() if row.oldest and row.how == "import"]
    if not known:
        return problems + ["the table names no Windows version"]
    oldest = max(known)
    name = windows_name(oldest)

    for processor in PROCESSORS:
        problems += check_processor(processor, rows, tree)
    problems += check_bound(rows, tree.sources)
    for label, program in sorted(tree.programs.items()):
        for what, version in zip(("OS", "subsystem"), header_versions(program)):
            if version != oldest:
                problems.append(f"{label}'s {what} version is {version[0]}.{version[1]}, "
                                f"not the table's oldest Windows, {oldest[0]}.{oldest[1]}")

    problems += check_manifest(tree.manifest, oldest)

    said = guide_statements(tree.guide)
    if said != [name]:
        problems.append(f"the guide says Windows {' and '.join(said) or '(nothing)'} or later; "
                        f"it should say Windows {name} or later, once")
    return problems


def replace_row(function, new_row_text):
    """A planting: the table with FUNCTION's row replaced (None: removed)."""
    def plant(tree):
        lines = []
        for line in tree.table.splitlines(keepends=True):
            words = line.split()
            if words and words[0] == function:
                if new_row_text is None:
                    continue
                line = new_row_text(words) + "\n"
            lines.append(line)
        return "".join(lines)
    return plant


def with_field(index, value):
    return lambda words: "  ".join(words[:index] + [value] + words[index + 1:])


class OldestWindowsTest(unittest.TestCase):
    programs = {}

    @classmethod
    def setUpClass(cls):
        cls.tree = Imports(cls.programs)
        cls.work = tempfile.mkdtemp(prefix="relauncher-oldest-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_the_tree_holds_to_the_table(self):
        self.assertEqual(len(self.tree.programs), 4)
        for processor in PROCESSORS:
            self.assertIn("CreateProcessW", self.tree.calls[processor], processor)
        names, _ = bound_names(self.tree.sources)
        self.assertIn("CreateToolhelp32Snapshot", names)
        problems = drifts(self.tree)
        self.assertEqual(problems, [], "\n".join(problems))

    def planted_program(self, label, os_version):
        copy = os.path.join(self.work, label.replace("/", "-"))
        pe = pefile.PE(self.tree.programs[label])
        pe.OPTIONAL_HEADER.MajorOperatingSystemVersion, pe.OPTIONAL_HEADER.MinorOperatingSystemVersion = os_version
        pe.write(copy)
        pe.close()
        return copy

    def test_each_kind_of_drift_is_found(self):
        vista = r"\s*<!-- Windows Vista -->\s*<supportedOS[^>]*>"
        newer_shell = replace_row("ShellExecuteExW", with_field(4, "6.1"))

        def plant_source(path, code):
            return lambda t: dict(t.sources, **{path: t.sources.get(path, "") + code})
        rows = [
            # The table against the programs and the header.
            ("an import the table lacks", "table", replace_row("GetTickCount64", None),
             "x64/Relauncher.exe imports GetTickCount64 from kernel32.dll, which the table lacks"),
            ("an x64 program's import in an x86 program", "programs",
             lambda t: dict(t.programs, **{"x86/Relauncher.exe": t.programs["x64/Relauncher.exe"]}),
             "x86/Relauncher.exe imports RtlUnwindEx from kernel32.dll, which the table lists for x64 only"),
            ("a row of both processors marked for x64 alone", "table",
             replace_row("GetTickCount64", with_field(3, "x64")),
             "x86/RelauncherCheck.exe imports GetTickCount64 from kernel32.dll, which the table lists for x64 only"),
            ("a row for a processor that no longer imports it", "table",
             replace_row("RtlCaptureContext", with_field(3, "both")),
             "the table lists RtlCaptureContext from kernel32.dll for x86, which no x86 program imports and "
             "relauncher_start.h does not call there"),
            ("a header call the table lacks", "table", replace_row("IsProcessInJob", None),
             "relauncher_start.h calls IsProcessInJob in x64 applications, which the table lacks"),
            ("a header call listed for one processor only", "table",
             replace_row("IsProcessInJob", with_field(3, "x64")),
             "relauncher_start.h calls IsProcessInJob in x86 applications, which the table lists for x64 only"),
            ("a header call that one processor's applications no longer make", "calls",
             lambda t: dict(t.calls, x86=t.calls["x86"] - {"IsProcessInJob"}),
             "the table lists IsProcessInJob from kernel32.dll for x86, which no x86 program imports and "
             "relauncher_start.h does not call there"),
            # The names bound at run time.
            ("a bound name the table lacks", "table", replace_row("CreateToolhelp32Snapshot", None),
             "the shipped code binds CreateToolhelp32Snapshot at run time (restart/process_probe.cpp), which the "
             "table lacks"),
            ("a bound name listed as imported", "table", replace_row("Process32NextW", with_field(2, "import")),
             "the shipped code binds Process32NextW at run time (restart/process_probe.cpp), which the table "
             "lists as imported only"),
            ("a bound name listed for one processor", "table",
             replace_row("Process32FirstW", with_field(3, "x86")),
             "the shipped code binds Process32FirstW at run time (restart/process_probe.cpp) on both processors, "
             "which the table lists for x86 only"),
            ("a bound row that no code binds", "table",
             lambda t: t.table + "AddDllDirectory  kernel32.dll  bound  both  6.2  https://learn.microsoft.com/x\n",
             "the table lists AddDllDirectory from kernel32.dll as bound at run time, which no shipped code binds"),
            ("an import listed as bound", "table", replace_row("GetProcAddress", with_field(2, "bound")),
             "x86/Relauncher.exe imports GetProcAddress from kernel32.dll, which the table lists as bound at run "
             "time"),
            ("a name bound in the header that the table lacks", "sources",
             plant_source("caller/relauncher_start.h",
                          'inline FARPROC Planted() { return GetProcAddress(GetModuleHandleW(L"kernel32.dll"), '
                          '"AddDllDirectory"); }\n'),
             "the shipped code binds AddDllDirectory at run time (caller/relauncher_start.h), which the table "
             "lacks"),
            ("a name through the wrapper that is not a literal", "sources",
             plant_source("check/check_platform.cpp",
                          "void Planted(platform::Module m, const char* what) { platform::FindProcedure(m, what); }\n"),
             "check/check_platform.cpp passes GetProcAddress a name that is not a string literal: what"),
            ("a name straight to GetProcAddress that is not a literal", "sources",
             plant_source("platform/windows_platform.cpp",
                          "FARPROC Planted(HMODULE m) { return ::GetProcAddress(m, kName); }\n"),
             "platform/windows_platform.cpp passes GetProcAddress a name that is not a string literal: kName"),
            # The rows themselves.
            ("a row for a processor that does not exist", "table",
             replace_row("GetTickCount64", with_field(3, "arm64")),
             "is for arm64, none of x86, x64, both"),
            ("a row taken in a way nobody knows", "table",
             replace_row("GetTickCount64", with_field(2, "delayload")),
             "is taken by delayload, neither import nor bound"),
            ("a Windows version nobody knows", "table", replace_row("GetTickCount64", with_field(4, "5.7")),
             "needs Windows 5.7, which this test does not know"),
            ("a Windows function with no page", "table", replace_row("GetTickCount64", with_field(5, "-")),
             "names no page; only msvcrt.dll's exports may"),
            ("a page from elsewhere than Microsoft's documentation", "table",
             replace_row("GetTickCount64", with_field(5, "https://example.com/gettickcount64")),
             "names https://example.com/gettickcount64, not a page of https://learn.microsoft.com/"),
            ("an undocumented Windows version on x86", "table",
             replace_row("RtlUnwindEx", with_field(3, "both")),
             "has no Windows version but is not x64's alone"),
            ("an import newer than the programs' oldest Windows", "table",
             replace_row("GetTickCount64", with_field(4, "6.2")),
             "is imported but needs Windows 8, newer than Windows Vista, the programs' oldest: only a function "
             "bound at run time may"),
            ("a function listed twice", "table",
             lambda t: t.table + "GetTickCount64  kernel32.dll  import  both  5.1  https://learn.microsoft.com/x\n",
             "is listed twice"),
            ("a row without its source", "table",
             replace_row("GetTickCount64", lambda words: "  ".join(words[:5])),
             "has 5 fields, not function, DLL, how, processors, oldest Windows and source"),
            # The programs' headers.
            ("a newer import decided without the programs following", "table", newer_shell,
             "x86/Relauncher.exe's OS version is 6.0, not the table's oldest Windows, 6.1"),
            ("a program that names Windows NT 4", "programs",
             lambda t: dict(t.programs, **{"x86/Relauncher.exe": self.planted_program("x86/Relauncher.exe", (4, 0))}),
             "x86/Relauncher.exe's OS version is 4.0, not the table's oldest Windows, 6.0"),
            # The manifest.
            ("a manifest that drops Windows Vista", "manifest", lambda t: re.sub(vista, "", t.manifest),
             "the manifest's oldest Windows is 7, not the programs' oldest Windows, Vista"),
            ("a manifest that names a Windows older than the programs'", "table", newer_shell,
             "the manifest names Windows Vista, older than the programs' oldest Windows, 7"),
            ("a manifest that leaves out a Windows between", "manifest",
             lambda t: re.sub(r"\s*<!-- Windows 8 -->\s*<supportedOS[^>]*>", "", t.manifest),
             "the manifest leaves out Windows 8, on which the programs run"),
            ("a manifest that lists the oldest Windows first", "manifest",
             lambda t: re.sub(r'(<supportedOS Id="[^"]*"/>)(.*?)(<supportedOS Id="\{e2011457[^"]*"/>)',
                              r"\3\2\1", t.manifest, flags=re.S),
             "the manifest does not list the newest Windows first and the oldest last: Vista, 8.1, 8, 7, 10"),
            ("a manifest that names a Windows nobody knows", "manifest",
             lambda t: t.manifest.replace("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                                          "{00000000-0000-0000-0000-000000000000}"),
             "the manifest names the supportedOS {00000000-0000-0000-0000-000000000000}, which this test does "
             "not know"),
            # The guide.
            ("a guide that names another Windows", "guide",
             lambda t: t.guide.replace("Windows Vista or later", "Windows 7 or later"),
             "the guide says Windows 7 or later; it should say Windows Vista or later, once"),
        ]
        for what, part, plant, says in rows:
            with self.subTest(what):
                planted = Imports.__new__(Imports)
                planted.__dict__.update(self.tree.__dict__)
                setattr(planted, part, plant(self.tree))
                self.assertTrue(getattr(planted, part) != getattr(self.tree, part), f"{what}: nothing planted")
                problems = "\n".join(drifts(planted))
                self.assertIn(says, problems, f"{what}: the check said:\n{problems}")
                print(f"found: {what}: {says}")


if __name__ == "__main__":
    x64_bin, x86_bin = sys.argv[1:3]
    OldestWindowsTest.programs = {f"{arch}/{name}": os.path.join(folder, name)
                                  for arch, folder in (("x64", x64_bin), ("x86", x86_bin)) for name in PROGRAMS}
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
