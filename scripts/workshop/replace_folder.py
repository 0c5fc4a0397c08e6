#!/usr/bin/python3
"""python3 -m workshop.replace_folder NEW FOLDER: puts the folder NEW in FOLDER's place in one
step, so that FOLDER is always either the old one, whole, or the new one.

Where FOLDER exists, renameat2's RENAME_EXCHANGE swaps the two names at once
(a plain rename cannot replace a folder that holds files), and the old one,
now at NEW, is removed; where it does not, NEW is renamed. Both must lie on
one file system.

Exit code 1 when FOLDER is left as it was; 3 when the new one is in place but
the old one, left at NEW, could not be removed (so that a caller can tell its
user the new one is there)."""

import ctypes
import os
import shutil
import sys

AT_FDCWD, RENAME_EXCHANGE = -100, 2
# Not 2: Python itself exits with 2 when it cannot open this script.
OLD_LEFT = 3


class OldFolderLeft(Exception):
    """The new folder is in place; the old one, now at NEW, could not be removed."""


def remove(folder):
    """shutil.rmtree, its error naming the whole path of what stayed (rmtree's
    own names only the entry within its folder)."""
    def whole_path(function, path, error):
        raise OSError(error.errno, error.strerror, path) from error
    if sys.version_info >= (3, 12):
        shutil.rmtree(folder, onexc=whole_path)
    else:
        shutil.rmtree(folder, onerror=lambda function, path, info: whole_path(function, path, info[1]))


def replace_folder(new, folder):
    if not os.path.lexists(folder):
        os.rename(new, folder)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(new), AT_FDCWD, os.fsencode(folder), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), folder)
    try:
        remove(new)
    except OSError as error:
        raise OldFolderLeft(f"the new folder is in place at {folder}; the old one is left at {new}"
                            f" and could not be removed: {error}") from error


def main(argv):
    if len(argv) != 3:
        print("usage: python3 -m workshop.replace_folder NEW FOLDER", file=sys.stderr)
        return 64
    try:
        replace_folder(argv[1], argv[2])
    except OldFolderLeft as left:
        print(f"replace-folder: {left}", file=sys.stderr)
        return OLD_LEFT
    except OSError as error:
        print(f"replace-folder: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
