"""The release's source archive: the same bytes from the same source.

The tree's files under one folder (layout.source_top): in a git checkout
every file git does not ignore (tracked, or new and not yet committed; not
one deleted), else (an unpacked source archive) every file but what builds,
releases and Python write, which .gitignore also names, and .git. Entries in
name order, each with the time EPOCH, owner and group 0 without names, and
mode 644, or 755 for an executable; gzip without a name or a time of its own.
"""

import fnmatch
import gzip
import io
import os
import stat
import subprocess
import tarfile

from workshop import layout

# What builds, releases and Python write into a tree (.gitignore's
# patterns), and git's own folder: never part of the source.
NOT_SOURCE = (".git", "build", "dist", "dist.partial.*", "node_modules", "__pycache__")


class SourceError(Exception):
    pass


def git_files(root):
    """The files of a git checkout that git does not ignore, as they lie in
    the tree; None outside a checkout."""
    try:
        listing = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                 check=True, capture_output=True, stdin=subprocess.DEVNULL).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    names = {name.decode() for name in listing.split(b"\0") if name}
    return sorted(n for n in names if os.path.lexists(os.path.join(root, n)))


def walked_files(root):
    found = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not any(fnmatch.fnmatchcase(d, p) for p in NOT_SOURCE))
        found += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(found)


def files(root):
    """The names, relative to ROOT, of the files the archive holds, sorted."""
    names = git_files(root)
    return walked_files(root) if names is None else names


def write(root, version, epoch, output):
    """Writes the archive of ROOT to OUTPUT; the number of files in it."""
    names = files(root)
    top = layout.source_top(version)
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in names:
            path = os.path.join(root, name)
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode):
                raise SourceError(f"{name} is not a plain file")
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
