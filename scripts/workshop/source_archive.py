"""The tree's source files, and the release's source archive of them: the
same bytes from the same source.

In a git checkout the source is what git tracks (untracked files are no
part of it, whatever .gitignore says of them), and any failure of git stops
the run with git's own message: nothing falls back to guessing. A tree with
no .git, an unpacked source archive, is all source but what builds and
releases write into it (NOT_SOURCE).

The archive holds those files under one folder, in name order, each with the time EPOCH, owner and group 0 without names, and mode
644, or 755 for an executable; gzip without a name or a time of its own.
"""

import fnmatch
import gzip
import io
import os
import stat
import tarfile

from workshop import commands
from workshop.commands import StepFailed

# What builds, releases and Python write into a tree that has no .git: the
# build trees, releases and a release being made (workshop.release), and
# Python's caches.
NOT_SOURCE = (".git", "build", "dist", ".dist.partial.*", "__pycache__")
LISTING = "listing the tree's source files"


def is_checkout(root):
    return os.path.lexists(os.path.join(root, ".git"))


def run_git(root, *arguments):
    """What git prints for ARGUMENTS in ROOT; its failure stops the run
    with git's own message."""
    try:
        done = commands.capture(LISTING, ["git", "-C", root, *arguments], check=False)
    except StepFailed as failure:
        if "No such file" in failure.what:
            raise StepFailed(LISTING, f"{root} is a git checkout, and git is not installed (apt-get install git)") \
                from None
        raise
    if done.returncode != 0:
        said = done.stderr.strip() or f"exit {done.returncode}"
        raise StepFailed(LISTING, f"git {' '.join(arguments)} failed in {root}: {said}")
    return done.stdout


def files(root):
    """The names, relative to ROOT, of its source files, sorted: in a
    checkout those git tracks (as they lie in the tree: none deleted there),
    else every file but NOT_SOURCE."""
    if is_checkout(root):
        names = run_git(root, "ls-files", "-z").split("\0")
        return sorted(n for n in names if n and os.path.lexists(os.path.join(root, n)))
    found = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not any(fnmatch.fnmatchcase(d, p) for p in NOT_SOURCE))
        found += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(found)


def uncommitted(root):
    """What of ROOT no commit holds, as git status says it ("M file", "??
    file": changed, new and untracked, deleted); [] for a clean checkout,
    None for a tree that is no checkout."""
    if not is_checkout(root):
        return None
    listing = run_git(root, "status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames")
    return [f"{entry[:2].strip()} {entry[3:]}" for entry in listing.split("\0") if entry]


def write_archive(root, top, epoch, output):
    """Writes the archive of ROOT, its files in the folder TOP, to OUTPUT;
    the number of files in it."""
    names = files(root)
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in names:
            path = os.path.join(root, name)
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode):
                raise StepFailed("writing the source archive", f"{name} is not a plain file")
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
