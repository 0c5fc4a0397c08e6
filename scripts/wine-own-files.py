#!/usr/bin/python3
"""wine-own-files.py list|link PREFIX WINE_DIR...: the files of a new Wine
prefix that are copies of Wine's own files (in WINE_DIR...): list prints
their paths in the prefix, one a line; link turns them into links to Wine's.
wine-own-files.py slot TEMPLATE SLOT: makes the prefix SLOT from the
template, which lists them in TEMPLATE/.wine-own-files.

A slot shares these with its template (hard links) and has its own copy of
everything else, which Wine or a program may write in place (the registry,
win.ini): Wine replaces its own files only when its version changes, and a
new version makes a new template. One process makes a slot: in the emulated
machine, a process per file cost seconds per slot.

Most of a new prefix (1.2 of 1.3 GB for WoW64) is copies of Wine's own DLLs,
which Wine loads from its own folders anyway: the copies only have to be
there. Where Wine's files are read-only (the emulated machine), links cost a
fraction of the memory and of the time to unpack. A copy is a file with the
name, size and bytes of one of Wine's. One process compares them all: in the
emulated machine, a program started per file took four minutes."""

import filecmp
import os
import shutil
import sys


def copies_of_own_files(prefix, own_dirs):
    """The files of PREFIX that are copies of Wine's own files."""
    own = {}
    for own_dir in own_dirs:
        for folder, _, names in os.walk(own_dir):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    own.setdefault((name, os.path.getsize(path)), []).append(path)
    for folder, _, names in os.walk(prefix):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            for candidate in own.get((name, os.path.getsize(path)), []):
                if filecmp.cmp(candidate, path, shallow=False):
                    yield path, candidate
                    break


def make_slot(template, slot):
    with open(os.path.join(template, ".wine-own-files"), encoding="utf-8") as f:
        own = set(f.read().splitlines())

    def copy(source, target):
        if os.path.relpath(source, template) in own:
            os.link(source, target)
        else:
            shutil.copy2(source, target)

    shutil.copytree(template, slot, symlinks=True, copy_function=copy)


def main(argv):
    if len(argv) == 4 and argv[1] == "slot":
        make_slot(argv[2], argv[3])
        return 0
    if len(argv) < 4 or argv[1] not in ("list", "link"):
        print("usage: wine-own-files.py list|link PREFIX WINE_DIR... | slot TEMPLATE SLOT", file=sys.stderr)
        return 64
    mode, prefix, own_dirs = argv[1], argv[2], argv[3:]
    for path, own in copies_of_own_files(prefix, own_dirs):
        if mode == "list":
            print(os.path.relpath(path, prefix))
        else:
            os.unlink(path)
            os.symlink(own, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
