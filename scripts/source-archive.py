#!/usr/bin/python3
"""Writes the release's source archive, the same bytes from the same source.

  source-archive.py ROOT VERSION EPOCH OUTPUT

ROOT's files under one folder, Relauncher-VERSION/: in a git checkout its
tracked files, else (an unpacked source archive) every file but what a build
and a release write (.gitignore's folders) and .git. Entries in name order,
each with the time EPOCH, owner and group 0 without names, and mode 644, or
755 for an executable; gzip without a name or a time of its own.
"""

import gzip
import io
import os
import stat
import subprocess
import sys
import tarfile

# What builds and releases write into a tree: never part of the source.
NOT_SOURCE = {".git", "build", "dist", "node_modules"}


def tracked_files(root):
    """The files git tracks, or None outside a git checkout."""
    try:
        listing = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return [name.decode() for name in listing.split(b"\0") if name]


def tree_files(root):
    found = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in NOT_SOURCE and not d.startswith("dist.partial.")]
        found += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return found


def write_archive(root, version, epoch, output):
    names = tracked_files(root)
    if names is None:
        names = tree_files(root)
    top = f"Relauncher-{version}"
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in sorted(names):
            path = os.path.join(root, name)
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode):
                raise SystemExit(f"source-archive: {name} is not a plain file")
            entry = tarfile.TarInfo(f"{top}/{name}")
            entry.size = info.st_size
            entry.mtime = epoch
            entry.mode = 0o755 if info.st_mode & stat.S_IXUSR else 0o644
            entry.uid = entry.gid = 0
            entry.uname = entry.gname = ""
            with open(path, "rb") as f:
                tar.addfile(entry, f)
    with open(output, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0, compresslevel=9) as z:
        z.write(data.getvalue())
    return len(names)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        raise SystemExit("usage: source-archive.py ROOT VERSION EPOCH OUTPUT")
    root, version, epoch, output = sys.argv[1:]
    count = write_archive(root, version, int(epoch), output)
    print(f"source-archive: {count} files in {os.path.basename(output)}")
