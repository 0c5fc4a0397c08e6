"""Every shell file the project tracks passes ShellCheck with the checks of
errors that set -e lets through (check-set-e-suppressed,
check-extra-masked-returns), with no finding and no check switched off.

  shell_files_pass_shellcheck.py [TREE]        (default: this project)

A shell file is a .sh file of the tree's source (workshop.source_archive:
what git tracks, or, outside a checkout, the tree's files), or an
extension-less one whose first line names bash or sh
(scripts/x86-machine/init: "#!/bin/busybox sh").
First, small planted files show that this ShellCheck reports what the test
is for; a tree with no shell file is a failure, never a pass.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from workshop import settings, source_archive
from workshop.commands import StepFailed

NAME = "shell_files_pass_shellcheck"
STEP = "checking the shell files"
# --norc: no .shellcheckrc, the tree's or the user's, switches a check off.
SHELLCHECK = ["shellcheck", "--norc", "--format=gcc", "--enable=check-set-e-suppressed,check-extra-masked-returns"]
SHELLS = {"bash", "sh"}
DISABLE = re.compile(r"#\s*shellcheck\s[^\n]*\bdisable\s*=[^\n]*")

# Planted files: name, text, what the check must say of it (None: nothing;
# False: not a shell file, not checked).
BASH = "#!/usr/bin/env bash\nset -euo pipefail\n"
PLANTED = [
    ("clean.sh", BASH + 'echo "$#"\n', None),
    # A step that fails inside a function called from a condition: set -e
    # no longer stops it.
    ("suppressed.sh", BASH + "ready() {\n    grep -q x /dev/null || true\n    false\n}\n"
                             "if ready; then echo ready; fi\n", "SC2310"),
    ("masked.sh", BASH + 'echo "lines: $(wc -l </dev/null)"\n', "SC2312"),
    ("switched-off.sh", BASH + "# shellcheck disable=SC2086\necho $1\n", "disable"),
    ("tool", BASH + "f() { false; }\nf || echo no\n", "SC2310"),
    ("init", "#!/bin/busybox sh\n# shellcheck shell=sh\necho ${x}y\n", "SC2086"),
    ("notes", "#!/usr/bin/python3\nprint('$(x)')\n", False),
    ("data.txt", "echo $(x)\n", False),
]


def interpreter(path):
    """The shell a file's first line names (#!/bin/bash, #!/usr/bin/env
    bash, #!/bin/busybox sh), else None."""
    with open(path, "rb") as f:
        first = f.readline(200).decode("utf-8", "replace")
    if not first.startswith("#!"):
        return None
    words = first[2:].split()
    while words and os.path.basename(words[0]) in ("env", "busybox"):
        words = words[1:]
    return os.path.basename(words[0]) if words else None


def is_shell_file(tree, name):
    if name.endswith(".sh"):
        return True
    return "." not in os.path.basename(name) and interpreter(os.path.join(tree, name)) in SHELLS


def findings(tree, name):
    """What is wrong with one shell file, one finding a line; empty when
    nothing is."""
    path = os.path.join(tree, name)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    said = [f"{name}:{text.count(chr(10), 0, m.start()) + 1}: a check switched off: {m.group(0).strip()}"
            for m in DISABLE.finditer(text)]
    try:
        # From the tree, so that each finding names the file as the tree does.
        done = subprocess.run([*SHELLCHECK, name], cwd=tree, capture_output=True, text=True, errors="replace",
                              stdin=subprocess.DEVNULL)
    except OSError as error:
        raise StepFailed(STEP, f"cannot start shellcheck ({error.strerror}): run scripts/setup.sh") from None
    if done.returncode not in (0, 1) or (done.returncode == 1 and not done.stdout.strip()):
        raise StepFailed(STEP, f"shellcheck could not check {name} (exit code {done.returncode}): {done.stderr.strip()}")
    return said + done.stdout.splitlines()


def check_tree(tree, names):
    """The shell files among NAMES and, for each that fails, its findings."""
    shell_files = [n for n in names if is_shell_file(tree, n)]
    return shell_files, {n: f for n in shell_files if (f := findings(tree, n))}


def check_planted():
    """This ShellCheck, and this test's reading of its answers, catch the
    faults the test is for."""
    with tempfile.TemporaryDirectory(prefix="relauncher-shellcheck.") as tree:
        for name, text, _ in PLANTED:
            with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
                f.write(text)
        shell_files, failing = check_tree(tree, [name for name, _, _ in PLANTED])
        for name, _, expected in PLANTED:
            said = "\n".join(failing.get(name, []))
            taken = name in shell_files
            if taken != (expected is not False):
                raise StepFailed(STEP, f"the planted file {name} is {'' if taken else 'not '}taken for a shell file")
            if expected is None and said:
                raise StepFailed(STEP, f"the planted file {name} fails: {said}")
            if expected and expected not in said:
                raise StepFailed(STEP, f"the planted file {name} is not found failing with {expected}: {said or 'no finding'}")


def main(argv):
    if len(argv) > 1:
        print(f"usage: {NAME}.py [TREE]", file=sys.stderr)
        return 64
    tree = os.path.abspath(argv[0]) if argv else settings.ROOT
    if not shutil.which("shellcheck"):
        print(f"{NAME}: shellcheck is not installed: run scripts/setup.sh", file=sys.stderr)
        return 1
    try:
        check_planted()
        shell_files, failing = check_tree(tree, source_archive.files(tree))
    except StepFailed as failure:
        print(f"{NAME}: {failure}", file=sys.stderr)
        return 1
    if not shell_files:
        print(f"{NAME}: no shell file found in {tree}: the listing is wrong, not the tree clean", file=sys.stderr)
        return 1
    for name in sorted(failing):
        print(f"{NAME}: {name} fails:\n  " + "\n  ".join(failing[name]), file=sys.stderr)
    if failing:
        print(f"{NAME}: {len(failing)} of {len(shell_files)} shell files fail: {', '.join(sorted(failing))}",
              file=sys.stderr)
        return 1
    print(f"{NAME}: all {len(shell_files)} shell files pass: {', '.join(shell_files)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
