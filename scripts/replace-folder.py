#!/usr/bin/python3
"""replace-folder.py NEW FOLDER: puts the folder NEW in FOLDER's place in one
step, so that FOLDER is always either the old one, whole, or the new one.

Where FOLDER exists, renameat2's RENAME_EXCHANGE swaps the two names at once
(a plain rename cannot replace a folder that holds files), and the old one,
now at NEW, is removed; where it does not, NEW is renamed. Both must lie on
one file system."""

import ctypes
import os
import shutil
import sys

AT_FDCWD, RENAME_EXCHANGE = -100, 2


def replace_folder(new, folder):
    if not os.path.lexists(folder):
        os.rename(new, folder)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(new), AT_FDCWD, os.fsencode(folder), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), folder)
    shutil.rmtree(new)


def main(argv):
    if len(argv) != 3:
        print("usage: replace-folder.py NEW FOLDER", file=sys.stderr)
        return 64
    try:
        replace_folder(argv[1], argv[2])
    except OSError as error:
        print(f"replace-folder: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
