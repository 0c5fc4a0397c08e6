#!/usr/bin/python3
"""The documents say nothing the tree contradicts.

Read against the tree as it is (the build trees configured, as scripts/test.sh
leaves them), its tests, labels and targets as CTest and CMake give them to
programs (ctest --show-only=json-v1, CMake's file API):
- every setting that the workshop, a CMake file or a test program reads,
  whatever its name (an environment variable the code asks for, a CMake
  option or cache variable), is a row of CONTRIBUTING.md's table of
  settings, and every row is read somewhere;
- every path of the repository that a document names (as `code` or as a
  link) exists, and the packagers' guide, which ships in the zip, names none;
- every link to a heading (`#anchor`, or `other.md#anchor`) names a heading
  that document has;
- every test name, or prefix of names, that a document names is one CTest
  lists; a name without its build's prefix (docs/testing.md's table, a
  `*_test` in the text) is one once a prefix is added; every label it names
  is one a test carries;
- the DLLs the documents say each program imports are those of
  resources/system-dlls.txt, which the programs' property test expects, and
  every DLL they name is one a program imports or loads there;
- the commands of the shell blocks run scripts the tree holds, with the
  arguments they take, and name presets and targets the build has;
- every file of the release that the README, the guide or CONTRIBUTING.md
  names is one the release writes (the zip's entries and the files beside
  it, as the release made for the tests holds them), and the README's table
  of the zip lists its entries, in their order.
Then each kind of stale statement is planted in a copy of a document, and
the check must find it.

  statements_match_the_tree.py DIST [unittest arguments]     (CTest: docs.statements_match_the_tree)
"""

import glob
import json
import os
import re
import shlex
import subprocess
import sys
import unittest
import zipfile

from workshop import release, source_archive, testrun, trees
from workshop.commands import capture
from workshop.settings import ROOT

DIST = sys.argv.pop(1)
TREES = trees.PRESETS
TEST_PREFIXES = ("host", "x86", "x64", "release", "caller", "scripts", "docs")
SETTING = r"[A-Z][A-Z0-9_]*"
# How the code reads a setting, by the kind of file.
READS = {
    # What a shell file reads and does not set itself, but the shell's own.
    "shell": [re.compile(r"\$\{?(" + SETTING + ")")],
    "cmake": [re.compile(r"\boption\((" + SETTING + ")"),
              re.compile(r"\bset\((" + SETTING + r")\s[^)]*\bCACHE\b(?![^)]*\bFORCE\b)"),
              re.compile(r"\$ENV\{(" + SETTING + r")\}"), re.compile(r"\bDEFINED (" + SETTING + ")")],
    "c++": [re.compile(r'getenv\("(' + SETTING + r')"\)')],
    # The workshop asks the environment (settings: _given) for what it reads;
    # writing a name is no read.
    "python": [re.compile(r'(?:environ|_given)(?:\.get|\.setdefault|\.pop)\(\s*"(' + SETTING + r')"'),
               re.compile(r'(?:environ|_given)\[\s*"(' + SETTING + r')"\s*\](?!\s*=[^=])')],
}
# The shell's own variables, which no one sets for the project.
SHELL_OWN = {"BASH_SOURCE", "EUID"}
FILE_ENDING = r"\.(sh|py|mjs|md|txt|cmake|json|exe|dll|h|cpp)$"
FENCE = re.compile(r"^[ \t]*```(\w*)[^\n]*\n(.*?)^[ \t]*```[ \t]*$", re.S | re.M)
SHELL_BLOCKS = ("", "sh")   # the fenced blocks that hold commands: ```sh, and ``` alone
MADE = re.compile(r"\badd_(?:executable|library|custom_target)\(\s*([^\s)]+)")
# What scripts/release.sh writes beside the zip's files: the zip, the source
# archive and the checksums. A document writes <version> for {version}.
BESIDE_ZIP = (release.ZIP.format("{version}"), release.SOURCE.format("{version}"), release.SUMS)
RELEASE_DOCUMENTS = ("README.md", "docs/guide.md", "docs/reference.md", "CONTRIBUTING.md")
# The documents the zip carries, which must name no file of the source tree.
SHIPPED_DOCUMENTS = ("docs/guide.md", "docs/reference.md")


def documents(root=ROOT):
    """{path relative to the root: text} of the project's documents, NEWS.md among them."""
    names = ["README.md", "CONTRIBUTING.md", "NEWS.md"] + sorted(
        os.path.join("docs", n) for n in os.listdir(os.path.join(root, "docs")) if n.endswith(".md"))
    found = {}
    for name in names:
        with open(os.path.join(root, name), encoding="utf-8") as f:
            found[name] = f.read()
    return found


def kind_of(path):
    name = os.path.basename(path)
    if name.endswith(".sh") or path.startswith(("scripts/", ".ci/")) and "." not in name:
        return "shell"
    if name == "CMakeLists.txt" or name.endswith(".cmake"):
        return "cmake"
    if name.endswith((".cpp", ".h")):
        return "c++"
    # Tests set settings for what they run; only the workshop reads them.
    if name.endswith(".py") and path.startswith(("scripts/workshop/", "scripts/review/")) and \
            not name.endswith("_test.py"):
        return "python"
    return None


def ctest_options():
    """{option: whether a value follows it} of every option `ctest --help`
    lists. CTest has no listing of its options for programs, and passes
    over one it does not know without a word: its help is the one source."""
    listing = subprocess.run(["ctest", "--help"], capture_output=True, text=True, check=True).stdout
    options = {}
    for line in listing.splitlines():
        if re.match(r"\s+-", line):
            head = re.split(r"\s=\s|>=", line)[0]
            for option, value in re.findall(r"(?:^|[\s,])(--?[A-Za-z][\w-]*)((?:\s+[^\s,=-])?)", head):
                options[option] = options.get(option, False) or bool(value)
    return options


def cmake_presets(root):
    """{"configure", "build", "test": the names of CMakePresets.json's presets of that kind}."""
    with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
        listed = json.load(f)
    return {kind: {p["name"] for p in listed.get(kind + "Presets", [])}
            for kind in ("configure", "build", "test", "workflow")}


def zip_entries(dist):
    """The entries of the zip of the release in DIST, in its order, the
    version spelled {version}."""
    (path,) = glob.glob(os.path.join(glob.escape(dist), release.ZIP.format("*")))
    version = os.path.basename(path)[len("Relauncher-"):-len("-windows.zip")]
    with zipfile.ZipFile(path) as archive:
        return [name.replace(version, "{version}") for name in archive.namelist()]


def target_names(preset):
    """The names of the targets build/PRESET builds, from CMake's file API."""
    reply = os.path.join(trees.tree(preset), ".cmake", "api", "v1", "reply")
    with open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1], encoding="utf-8") as f:
        codemodel = next(o for o in json.load(f)["objects"] if o["kind"] == "codemodel")
    with open(os.path.join(reply, codemodel["jsonFile"]), encoding="utf-8") as f:
        return {t["name"] for c in json.load(f)["configurations"] for t in c["targets"]}


def shell_reads(text):
    """The variables a shell file reads that it does not set itself, and
    that are not the shell's own."""
    found = set(READS["shell"][0].findall(text))
    return found - SHELL_OWN - set(re.findall(r"^\s*(?:export\s+|local\s+)?(" + SETTING + ")=", text, re.M))


class Tree:
    """What the documents are held to."""

    def __init__(self, root=ROOT):
        self.root = root
        self.read = {}   # setting: the files that read it
        cmake_texts = []
        for path in source_archive.files(root):
            kind = kind_of(path)
            if not kind:
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            found = shell_reads(text) if kind == "shell" else {s for p in READS[kind] for s in p.findall(text)}
            for setting in found:
                self.read.setdefault(setting, set()).add(path)
            if kind == "cmake":
                cmake_texts.append(text)
        listed = [test for tree in TREES for test in trees.tests(trees.tree(tree))]
        # And the test the run in the emulated machine adds of its own.
        self.tests = {test.name for test in listed} | {testrun.HOLD}
        self.labels = {label for test in listed for label in test.labels}
        self.targets = set().union(*(target_names(tree) for tree in TREES))
        self.dlls = {}
        self.loaded = set()   # the DLLs a program loads itself at run time: its "loads" rows
        with open(os.path.join(root, "resources", "system-dlls.txt"), encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if words and words[0] == "loads":
                    self.loaded |= set(words[2:])
                elif words and not words[0].startswith("#"):
                    self.dlls[words[0]] = set(words[1:])
        self.top = set(os.listdir(root)) - set(source_archive.NOT_SOURCE)
        # The CMake commands (add_test, the project's functions): no test names.
        self.cmake_commands = {c for text in cmake_texts for c in re.findall(r"^\s*(\w+)\s*\(", text, re.M)}
        self.presets = cmake_presets(root)
        self.ctest_options = ctest_options()
        self.zip = zip_entries(DIST)
        self.usages = {}

    def usage(self, script):
        """What SCRIPT's usage line says after its name (from --help), or
        None where it gives none."""
        if script not in self.usages:
            said = capture("asking a script its usage", [os.path.join(self.root, script), "--help"], limit=120)
            found = re.search(r"^usage: \S+ ?(.*)$", said.stdout, re.M)
            self.usages[script] = found.group(1).strip() if found and said.returncode == 0 else None
        return self.usages[script]


def code_spans(text):
    """The `code` spans of a Markdown text outside its fenced blocks."""
    return re.findall(r"`([^`\n]+)`", FENCE.sub("", text))


def tables(text):
    """The tables of a Markdown text outside its fenced blocks: each a list of
    rows, the heading first, each row a list of its cells."""
    found, rows = [], []
    for line in FENCE.sub("", text).splitlines() + [""]:
        line = line.strip()
        if line.startswith("|"):
            if not re.fullmatch(r"[|:\- ]+", line):
                rows.append([cell.strip() for cell in line.strip("|").split("|")])
        elif rows:
            found.append(rows)
            rows = []
    return found


def settings_table(text):
    """The settings the rows of CONTRIBUTING.md's table name (first cell)."""
    section = text.split("\n## Settings", 1)[1].split("\n## ", 1)[0]
    named = set()
    for line in section.splitlines():
        if re.match(r"\| `[A-Z]", line):
            named |= set(re.findall(r"`(" + SETTING + ")`", line.split("|")[1]))
    return named


def settings_problems(docs, tree):
    """Holds: CONTRIBUTING.md's table of settings names what is read, and only that."""
    table = settings_table(docs["CONTRIBUTING.md"])
    problems = [f"CONTRIBUTING.md: the table of settings lacks {setting}, "
                f"which {', '.join(sorted(tree.read[setting]))} read" for setting in sorted(set(tree.read) - table)]
    problems += [f"CONTRIBUTING.md: the table of settings names {setting}, which nothing reads"
                 for setting in sorted(table - set(tree.read))]
    return problems


def path_problems(name, text, tree):
    """Holds: the paths a document names (`code` outside fenced blocks, links)
    exist, and the guide, which ships in the zip, names none."""
    here = os.path.dirname(name)
    links = [os.path.normpath(os.path.join(here, t)) for t in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", text)]
    spans = [s.rstrip("/") for s in code_spans(text)
             if re.fullmatch(r"\.?[\w.-]+(/[\w.-]+)+/?|[\w.-]+\.(md|txt|sh|py|cmake|json)|LICENSE", s)
             and s.split("/")[0] in tree.top]
    named = sorted(set(links + spans))
    problems = []
    source_paths = [p for p in named if "/" in p]
    if name in SHIPPED_DOCUMENTS and source_paths:
        problems.append(f"{name} ships in the zip, which lacks the files it names: {', '.join(source_paths)}")
    for path in named:
        if not os.path.exists(os.path.join(tree.root, path)):
            problems.append(f"{name}: names {path}, which the tree does not hold")
    return problems


def anchors(text):
    """The anchors of a Markdown text's headings (outside its fenced blocks),
    as GitHub makes them: lower case, no punctuation, a hyphen for a blank,
    -1, -2 after a repeated one."""
    found = set()
    for heading in re.findall(r"^#{1,6}[ \t]+(.+?)[ \t#]*$", FENCE.sub("", text), re.M):
        base = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        name, repeat = base, 0
        while name in found:
            repeat += 1
            name = f"{base}-{repeat}"
        found.add(name)
    return found


def anchor_problems(name, text, docs):
    """Holds: a link to a heading, in the same document or in another of DOCS,
    names one that document has."""
    problems = []
    for target, fragment in re.findall(r"\]\(([^)#:]*)#([^)]*)\)", FENCE.sub("", text)):
        document = os.path.normpath(os.path.join(os.path.dirname(name), target)) if target else name
        if document in docs and fragment not in anchors(docs[document]):
            problems.append(f"{name}: links to {target}#{fragment}, a heading {document} does not have")
    return problems


def prefixed(name):
    return name.split(".")[0] in TEST_PREFIXES


def listed(test, tree):
    """Whether CTest lists TEST, or, without a prefix, TEST under some prefix."""
    if prefixed(test):
        return test in tree.tests
    return any(f"{prefix}.{test}" in tree.tests for prefix in TEST_PREFIXES)


def program_of(test):
    """The test program a test's name names: its prefix, if any, and its first part."""
    parts = test.split(".")
    return ".".join(parts[:2] if prefixed(test) else parts[:1])


def table_test_names(text):
    """The names in the first column of the tables headed `test`; a name that
    starts with a dot is another part of the program the name before it in
    its cell names (`relaunch_end_to_end_test.waits`, `.raw_lines`)."""
    names = []
    for table in tables(text):
        if table[0][0] != "test":
            continue
        for row in table[1:]:
            program = ""
            for span in re.findall(r"`([^`]+)`", row[0]):
                names.append(program + span if span.startswith(".") else span)
                program = program if span.startswith(".") else program_of(span)
    return names


def test_problems(name, text, tree):
    """Holds: a test name, or a prefix of names, that a document names is one
    CTest lists; a name without its prefix (a `*_test`, `*_test.*` or a name of
    docs/testing.md's table) is one under some prefix."""
    problems = []
    for span in code_spans(text):
        if not re.fullmatch(r"(" + "|".join(TEST_PREFIXES) + r")\.([A-Za-z_][\w.]*)?", span) or \
                re.search(FILE_ENDING, span):
            continue
        if not any(t == span or t.startswith(span if span.endswith(".") else span + ".") for t in tree.tests):
            problems.append(f"{name}: names the test {span}, which CTest does not list")
    problems += [f"{name}: names the label {span}, which no test carries" for span in code_spans(text)
                 if re.fullmatch(r"wine-x\w+", span) and span not in tree.labels]
    unprefixed = [s for s in code_spans(text) if re.fullmatch(r"\w+_test(\.\w+)*", s) and not prefixed(s)
                  and not re.search(FILE_ENDING, s) and s not in tree.cmake_commands]
    for test in unprefixed + table_test_names(text):
        if not listed(test, tree):
            problems.append(f"{name}: names the test {test}, which CTest "
                            + ("does not list" if prefixed(test) else "lists under no prefix"))
    return list(dict.fromkeys(problems))


def dll_problems(name, text, tree):
    """Holds: the DLLs a document says a program imports are those it imports."""
    problems = []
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
        if dll.lower() not in imported | tree.loaded:
            problems.append(f"{name}: names {dll}, which no program imports or loads")
    return problems


def commands(block):
    """The commands of a shell block, each a list of its words: without the
    comments, the variables set before a command, or what $(...) gives."""
    lines = "\n".join(re.sub(r"(^|\s)#.*", "", line) for line in block.splitlines())
    found = []
    for line in lines.replace("\\\n", " ").splitlines():
        while re.search(r"\$\([^()]*\)", line):
            line = re.sub(r"\$\([^()]*\)", "SUBSTITUTED", line)
        try:
            words = shlex.split(line)
        except ValueError:
            words = line.split()
        command = []
        for word in words + [";"]:
            if word not in ("&&", "||", ";", "|"):
                command.append(word)
                continue
            while command and re.fullmatch(r"\w+=.*", command[0]):
                command.pop(0)
            if command:
                found.append(command)
            command = []
    return found


def missing_paths(words, tree):
    """The paths of the repository that WORDS (or an option's =value) name and the tree lacks."""
    missing = []
    for word in words:
        path = word.split("=", 1)[1] if word.startswith("-") and "=" in word else word
        path = os.path.normpath(path) if "/" in path else ""
        if path.split("/")[0] in tree.top and not re.search(r"[*?$<>{}]", path) \
                and not os.path.exists(os.path.join(tree.root, path)):
            missing.append(path)
    return missing


def ctest_option(word, options):
    """The option of CTest that WORD gives (`-R`, `--parallel=2`, `-j2`), or None."""
    if word.split("=", 1)[0] in options:
        return word.split("=", 1)[0]
    joined = [o for o in options if not o.startswith("--") and options[o] and word.startswith(o)]
    return max(joined, key=len) if joined else None


def selects(pattern, tests):
    try:
        return any(re.search(pattern, test) for test in tests)
    except re.error:
        return False


def ctest_problems(arguments, tree):
    """What CTest refuses among ARGUMENTS, a test preset it lacks, and a -R that selects no test."""
    problems, rest = [], list(arguments)
    while rest:
        word = rest.pop(0)
        option = ctest_option(word, tree.ctest_options) if word.startswith("-") else None
        if not option:
            problems.append(f"CTest takes no {'option' if word.startswith('-') else 'argument'} {word}")
            continue
        value = word[len(option):].lstrip("=") or (rest.pop(0) if tree.ctest_options[option] and rest else None)
        if option in ("-R", "--tests-regex") and value is not None and not selects(value, tree.tests):
            problems.append(f"-R {value} selects no test CTest lists")
        if option in ("-L", "--label-regex") and value is not None and not selects(value, tree.labels):
            problems.append(f"-L {value} selects no label a test carries")
        if option == "--preset" and value not in tree.presets["test"]:
            problems.append(f"names the test preset {value}, which CMakePresets.json lacks")
    return problems


def cmake_problems(arguments, tree):
    """The presets and targets a cmake command names that the build lacks."""
    words = [part for word in arguments for part in (word.split("=", 1) if word.startswith("--") else [word])]
    kind = "build" if "--build" in words else "workflow" if "--workflow" in words else "configure"
    problems = []
    for option, value in zip(words, words[1:]):
        if option == "--preset" and value not in tree.presets[kind]:
            problems.append(f"names the {kind} preset {value}, which CMakePresets.json lacks")
        if option in ("--target", "-t") and value not in tree.targets:
            problems.append(f"builds the target {value}, which no CMakeLists.txt makes")
    return problems


def usage_grammar(usage):
    """The options of a usage line ({option: whether a value follows it}) and
    its other words, in order (`{a,b}` where only a or b may stand)."""
    options, positionals = {}, []
    for group in re.findall(r"\[[^\]]*\]|[^\s\[\]]+", usage):
        words = group.strip("[]").split()
        if words and words[0].startswith("-"):
            options[words[0]] = len(words) > 1
        else:
            positionals += words
    return options, positionals


def usage_problems(script, arguments, tree):
    """What SCRIPT's usage line refuses among ARGUMENTS: an option it lacks,
    a word where it takes only certain ones, too many words."""
    usage = tree.usage(script)
    if usage is None:
        return []
    options, positionals = usage_grammar(usage)
    problems, given, rest = [], 0, list(arguments)
    while rest:
        word = rest.pop(0)
        if word.startswith("-") and not given:
            if word not in options:
                problems.append(f"passes {word} to {script}, whose usage is: {usage}")
            elif options[word] and rest:
                rest.pop(0)
            continue
        choices = re.fullmatch(r"\{(.+)\}", positionals[given]) if given < len(positionals) else None
        if choices and word not in choices.group(1).split(","):
            problems.append(f"passes {word} to {script}, which takes only {choices.group(1)} there: {usage}")
        given += 1
    if given > len(positionals) and not any(w.endswith("...") for w in positionals):
        problems.append(f"gives {script} {given} arguments; its usage takes at most {len(positionals)}: {usage}")
    return problems


def argument_problems(words, tree):
    """What the program a command (WORDS) runs would refuse among its arguments."""
    program, arguments = os.path.normpath(words[0]), words[1:]
    if program == "cmake":
        return cmake_problems(arguments, tree)
    if program in ("ctest", "scripts/test.sh"):   # test.sh hands its arguments to CTest
        return ctest_problems(arguments, tree)
    if program.startswith("scripts/") and os.path.isfile(os.path.join(tree.root, program)):
        return usage_problems(program, arguments, tree)
    return []


def command_problems(name, text, tree):
    """Holds: each command of a shell block names files the tree holds, and
    gives the scripts, cmake and ctest arguments they take; so does a
    script's command in a code span of the text or a table."""
    problems = []
    for language, block in FENCE.findall(text):
        if language not in SHELL_BLOCKS:
            continue
        for words in commands(block):
            problems += [f"{name}: a command names {path}, which the tree does not hold"
                         for path in missing_paths(words, tree)]
            problems += [f"{name}: {' '.join(words)}: {problem}" for problem in argument_problems(words, tree)]
    for span in code_spans(text):
        words = span.split()
        if len(words) > 1 and words[0].startswith("scripts/") and os.path.isfile(os.path.join(tree.root, words[0])):
            problems += [f"{name}: {span}: {problem}" for problem in argument_problems(words, tree)]
    return problems


def release_spelling(word):
    """WORD as the zip spells a file: forward slashes, {version}, no dist/."""
    path = word.replace("\\", "/").replace("<version>", "{version}")
    return path[len("dist/"):] if path.startswith("dist/") else path


def release_file(word, tree):
    """WORD in the zip's spelling where it names a file of the release (in
    x86/, x64/ or lib/cmake/, named Relauncher-..., an all-caps file name with
    an extension, or a list of checksums, ...SUMS), and no file of the tree."""
    path = release_spelling(word)
    if " " in path or path.split("/")[0] in tree.top:
        return None
    if re.match(r"(x86|x64|lib/cmake)/|Relauncher-", path) or re.fullmatch(r"[A-Z][A-Z0-9-]*(\.[a-z]+|SUMS)", path):
        return path
    return None


def release_file_problems(name, text, tree):
    """Holds: every file of the release that a document names (`code` or a
    table's cell) is, or holds, a file the release writes."""
    if name not in RELEASE_DOCUMENTS:
        return []
    written = tree.zip + list(BESIDE_ZIP)
    cells = [cell for table in tables(text) for row in table for cell in row if "`" not in cell]
    problems = []
    for word in code_spans(text) + cells:
        path = release_file(word, tree)
        if path and not any(w == path or w.startswith(path.rstrip("/") + "/") for w in written):
            problems.append(f"{name}: names {word}, a file the release does not write")
    return list(dict.fromkeys(problems))


def cell_files(cell):
    """The files a table's cell names; a name without a folder after one with
    a folder is in that folder."""
    files, folder = [], ""
    for span in re.findall(r"`([^`]+)`", cell):
        path = release_spelling(span)
        if "/" in path:
            folder = path.rsplit("/", 1)[0] + "/"
            files.append(path)
        else:
            files.append(folder + path)
    return files


def zip_table_problems(readme, tree):
    """Holds: README.md's table of the zip lists the zip's entries, and in its order."""
    _, heading, section = readme.partition("\n## Getting the programs")
    found = tables(section.split("\n## ", 1)[0]) if heading else []
    if not found:
        return ["README.md: no table of the zip under \"Getting the programs\""]
    listed_files = [f for row in found[0][1:] for f in cell_files(row[0])]
    problems = [f"README.md: the table of the zip lacks {entry}, an entry of the zip"
                for entry in tree.zip if entry not in listed_files]
    problems += [f"README.md: the table of the zip lists {f}, which the zip lacks"
                 for f in listed_files if f not in tree.zip]
    if not problems and listed_files != tree.zip:
        problems.append("README.md: the table of the zip lists the entries in another order than the zip")
    return problems


def stale_statements(docs, tree):
    """The stale statements of DOCS ({name: text}) against TREE."""
    problems = settings_problems(docs, tree)
    for name, text in docs.items():
        for kind in (path_problems, test_problems, dll_problems, command_problems, release_file_problems):
            problems += kind(name, text, tree)
        problems += anchor_problems(name, text, docs)
    return problems + zip_table_problems(docs["README.md"], tree)


class DocumentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()

    def test_the_documents_match_the_tree(self):
        problems = stale_statements(documents(), self.tree)
        self.assertEqual(problems, [], "\n".join(problems))

    def test_a_stale_statement_of_each_kind_is_found(self):
        rows = [
            ("a setting that nothing reads", "CONTRIBUTING.md",
             lambda t: t.replace("| `RELAUNCHER_CCACHE` |", "| `RELAUNCHER_NO_SUCH_SETTING` |"),
             "names RELAUNCHER_NO_SUCH_SETTING, which nothing reads"),
            ("a setting that a script reads and no row names", "CONTRIBUTING.md",
             lambda t: re.sub(r"^\| `RELAUNCHER_HIDE_WINE32` \|.*\n", "", t, flags=re.M),
             "lacks RELAUNCHER_HIDE_WINE32, which scripts/workshop/settings.py read"),
            ("a script that is gone", "docs/testing.md",
             lambda t: t + "\nSee `scripts/no-such-script.sh`.\n",
             "names scripts/no-such-script.sh, which the tree does not hold"),
            ("a link to a document that is gone", "README.md",
             lambda t: t + "\nSee [the old notes](docs/old-notes.md).\n",
             "names docs/old-notes.md, which the tree does not hold"),
            ("a source path in the guide", "docs/guide.md",
             lambda t: t + "\nThe header is `caller/relauncher_start.h`.\n",
             "ships in the zip, which lacks the files it names: caller/relauncher_start.h"),
            ("a label no test carries", "docs/testing.md",
             lambda t: t.replace("`wine-x86` or `wine-x64`", "`wine-x86` or `wine-x32`", 1),
             "docs/testing.md: names the label wine-x32, which no test carries"),
            ("a label selection that holds no label", "CONTRIBUTING.md",
             lambda t: t + "\n```sh\nscripts/test.sh -L wine-arm64\n```\n",
             "-L wine-arm64 selects no label a test carries"),
            ("a setting that the code reads, whatever its name, and no row names", "CONTRIBUTING.md",
             lambda t: re.sub(r"^\| `SOURCE_DATE_EPOCH` \|.*\n", "", t, flags=re.M),
             "lacks SOURCE_DATE_EPOCH, which scripts/workshop/settings.py read"),
            ("a heading of the guide that another document links to, gone", "docs/guide.md",
             lambda t: t.replace("\n## Signing it\n", "\n## Signing\n"),
             "README.md: links to docs/guide.md#signing-it, a heading docs/guide.md does not have"),
            ("a link to another document's heading that is gone", "README.md",
             lambda t: t.replace("](docs/guide.md#", "](docs/guide.md#no-such-heading-"),
             "README.md: links to docs/guide.md#no-such-heading-"),
            ("a test that is gone", "CONTRIBUTING.md",
             lambda t: t + "\nRun `x64.no_such_test`.\n",
             "names the test x64.no_such_test, which CTest does not list"),
            ("a prefix no test has", "docs/testing.md",
             lambda t: t + "\nRun `-R` with `release.gone.`\n",
             "names the test release.gone., which CTest does not list"),
            ("a test of the table, without its prefix, that is gone", "docs/testing.md",
             lambda t: t.replace("| `package_harness_wine_test` |", "| `package_harness_test` |"),
             "names the test package_harness_test, which CTest lists under no prefix"),
            ("a part of a test that is gone, after the test's name", "docs/testing.md",
             lambda t: t.replace("`.raw_lines`", "`.raw_command_lines`"),
             "names the test relaunch_end_to_end_test.raw_command_lines, which CTest lists under no prefix"),
            ("a test without its prefix, in the text, that is gone", "CONTRIBUTING.md",
             lambda t: t.replace("`guide_examples_wine_test.command_lines`", "`guide_wine_test`"),
             "names the test guide_wine_test, which CTest lists under no prefix"),
            ("a DLL list that lost one", "docs/guide.md",
             lambda t: t.replace("| `Relauncher.exe` | `advapi32.dll`, ", "| `Relauncher.exe` | "),
             "says Relauncher.exe imports kernel32.dll, msvcrt.dll, ole32.dll, shell32.dll, user32.dll; it imports "
             "advapi32.dll"),
            ("a DLL no program imports", "docs/guide.md",
             lambda t: t + "\nIt also needs `gdi32.dll`.\n",
             "names gdi32.dll, which no program imports"),
            ("a command's script that is gone", "README.md",
             lambda t: t.replace("&& scripts/demo.sh", "&& scripts/show.sh"),
             "README.md: a command names scripts/show.sh, which the tree does not hold"),
            ("a command's file that is gone, in an option", "CONTRIBUTING.md",
             lambda t: t.replace("-dict=text/text_fuzzer.dict", "-dict=text/fuzz.dict"),
             "a command names text/fuzz.dict, which the tree does not hold"),
            ("an option of test.sh that CTest does not take", "CONTRIBUTING.md",
             lambda t: t.replace("ctest --preset windows64 -j8 -R '", "ctest --preset windows64 -j8 --regex '"),
             "CTest takes no option --regex"),
            ("a selection of test.sh that holds no test", "CONTRIBUTING.md",
             lambda t: t.replace(r"-R '^x64\.relauncher_check_wine_test$'", r"-R '^x64\.relauncher_check_test$'"),
             r"-R ^x64\.relauncher_check_test$ selects no test CTest lists"),
            ("a word test.sh hands to CTest that is no option", "CONTRIBUTING.md",
             lambda t: t.replace(r"-R '^x64\.relauncher_check_wine_test$'", "x64.relauncher_check_wine_test"),
             "CTest takes no argument x64.relauncher_check_wine_test"),
            ("a test preset that is gone", "docs/testing.md",
             lambda t: t + "\n```sh\nctest --preset win64\n```\n",
             "names the test preset win64, which CMakePresets.json lacks"),
            ("an option release.sh does not take", "README.md",
             lambda t: t.replace("scripts/release.sh          #", "scripts/release.sh --sign   #"),
             "passes --sign to scripts/release.sh, whose usage is: [-h] [--from-built-trees] [FOLDER]"),
            ("more arguments than release.sh takes, in the guide", "docs/guide.md",
             lambda t: t.replace("scripts/release.sh /tmp/mine", "scripts/release.sh /tmp/mine /tmp/theirs"),
             "gives scripts/release.sh 2 arguments; its usage takes at most 1: [-h] [--from-built-trees] [FOLDER]"),
            ("a script's argument it does not take, in a code span", "CONTRIBUTING.md",
             lambda t: t.replace("`scripts/setup.sh release`", "`scripts/setup.sh x86-machine`"),
             "passes x86-machine to scripts/setup.sh, which takes only release there"),
            ("a configure preset that is gone", "CONTRIBUTING.md",
             lambda t: t.replace("cmake --workflow --preset host", "cmake --workflow --preset linux"),
             "names the workflow preset linux, which CMakePresets.json lacks"),
            ("a build preset that is gone", "CONTRIBUTING.md",
             lambda t: t.replace("cmake --build --preset host --target text_test",
                                 "cmake --build --preset win64 --target text_test"),
             "names the build preset win64, which CMakePresets.json lacks"),
            ("a target that is gone", "CONTRIBUTING.md",
             lambda t: t.replace("--target text_fuzzer", "--target text_fuzz_target"),
             "builds the target text_fuzz_target, which no CMakeLists.txt makes"),
            ("a file of the zip that it lacks", "docs/guide.md",
             lambda t: t.replace("`x64\\Relauncher.exe`, ", "`x64\\Relauncher64.exe`, "),
             "names x64\\Relauncher64.exe, a file the release does not write"),
            ("a file beside the zip that the release does not write", "README.md",
             lambda t: t.replace("and `SHA256SUMS` (", "and `SHA512SUMS` ("),
             "names SHA512SUMS, a file the release does not write"),
            ("a file of the release in a table's cell, not written", "CONTRIBUTING.md",
             lambda t: t + "\n| file | what |\n|---|---|\n| Relauncher-<version>-symbols.zip | the link maps |\n",
             "names Relauncher-<version>-symbols.zip, a file the release does not write"),
            ("an entry of the zip that the README's table lacks", "README.md",
             lambda t: t.replace(", `RelauncherConfigVersion.cmake` |", " |"),
             "the table of the zip lacks lib/cmake/Relauncher/RelauncherConfigVersion.cmake, an entry of the zip"),
            ("a README without its table of the zip", "README.md",
             lambda t: t.replace("## Getting the programs", "## Getting it"),
             "README.md: no table of the zip under \"Getting the programs\""),
            ("the README's table of the zip in another order", "README.md",
             lambda t: re.sub(r"^(\| `x86/.*\n)(\| `x64/.*\n)", r"\2\1", t, flags=re.M),
             "the table of the zip lists the entries in another order than the zip"),
        ]
        real = documents()
        for what, name, plant, says in rows:
            with self.subTest(what):
                planted = dict(real)
                planted[name] = plant(real[name])
                self.assertNotEqual(planted[name], real[name], f"{what}: nothing was planted")
                problems = "\n".join(stale_statements(planted, self.tree))
                self.assertIn(says, problems, f"{what}: the check said:\n{problems}")
                print(f"found: {what}: {says}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
