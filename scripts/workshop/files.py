"""What the workshop writes, written one way: made beside its place under a
unique name, and put in place in one step only once it is whole, so that a
failure or a kill leaves the old one or none, never half of one. Also the
locks of shared folders, and removal.
"""

import contextlib
import fcntl
import hashlib
import os
import shutil
import tempfile

from workshop.commands import StepFailed, name, say

LOCK_FILE = ".lock"


@contextlib.contextmanager
def in_place(final, stamp=None, stamp_text=""):
    """Yields a path beside FINAL, not yet made, for the block to make a file
    or folder in; once the block has succeeded it takes FINAL's place, then
    STAMP is written with STAMP_TEXT, and on any failure neither is touched.
    A folder at FINAL is renamed aside first (a kill between the two renames
    leaves FINAL missing, never half made); the partial folder's name is
    unique across processes and machines that share the folder."""
    parent, base = os.path.split(os.path.abspath(final))
    os.makedirs(parent, exist_ok=True)
    folder = tempfile.mkdtemp(prefix=f".{base}.partial.", dir=parent)
    try:
        partial = os.path.join(folder, base)
        yield partial
        if not os.path.lexists(partial):
            raise StepFailed(f"making {final}", "the step made nothing")
        if os.path.isdir(final) and not os.path.islink(final):
            os.rename(final, os.path.join(folder, "old"))
        os.rename(partial, final)
        if stamp:
            write_text(stamp, stamp_text)
    finally:
        try:
            remove(folder)
        except OSError as error:
            say(f"{final} is in place; what it replaced is left in {folder}: {error}")


def write_text(path, text):
    """PATH holds TEXT whole, or what it held before."""
    with in_place(path) as partial, open(partial, "w", encoding="utf-8") as f:
        f.write(text)


def read_text(path, missing=None):
    """PATH's text, or MISSING where there is no such file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return missing


@contextlib.contextmanager
def lock(folder, who, file=LOCK_FILE):
    """Holds FOLDER's lock (the file FILE inside it) for the block; WHO says
    what this run does with it, and a run that has to wait names the
    holder. A lock is the host's: QEMU's 9p share grants a guest every lock
    without taking it on the host."""
    os.makedirs(folder, exist_ok=True)
    fd = os.open(os.path.join(folder, file), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(fd, 4096, 0).decode("utf-8", "replace").strip() or "another run"
            say(f"waiting for another run that holds {folder} ({holder})")
            fcntl.flock(fd, fcntl.LOCK_EX)
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"process {os.getpid()}, {name}: {who}\n".encode(), 0)
        yield
    finally:
        os.close(fd)


def remove(path):
    """Removes a file, a link or a whole folder, if there; an error names
    the whole path of what stayed."""
    def whole_path(function, failed, info):
        raise OSError(info[1].errno, info[1].strerror, failed) from info[1]
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, onerror=whole_path)
    elif os.path.lexists(path):
        os.unlink(path)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()
