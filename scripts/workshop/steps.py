"""What every entry point of the workshop shares: the tree's root, the
failure of a step, the run's own lines, commands started in process groups
of their own, locks, removal, unique temporary names beside a target, and
putting a made thing in place in one step.

- call(), run(), capture() and output() start a command for a named step,
  each in a process group of its own. A command that fails stops the run
  with StepFailed: the step, the command, and the last lines of what it
  printed. A run that is interrupted (Ctrl-C, SIGTERM, an exception) ends
  the command's whole group, so that no test or fuzzer it started goes on.
  Nothing is run through a shell.
- lock() holds a folder's lock (a file inside it, .lock unless named) as
  long as its block runs; the lock names who holds it, and a run that has
  to wait says whom it waits for.
- cache_entry() makes an entry under a unique temporary name beside where
  it goes, and puts it in place in one step (replace()) only when its whole
  block succeeded; a stamp, if any, is written last.
- main() runs a command-line entry: a StepFailed ends it with one line and
  exit code 1; SIGTERM ends it through its cleanups, as Ctrl-C does.
"""

import collections
import contextlib
import ctypes
import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(SCRIPTS)
PYTHON = "/usr/bin/python3"
# How a workshop module runs as a command of its own: this tree's, whatever
# the folder it runs in (-P: not the current folder's first).
WORKSHOP = ["env", f"PYTHONPATH={SCRIPTS}", "PYTHONDONTWRITEBYTECODE=1", PYTHON, "-P", "-m"]
TAIL_LINES = 8
# How long a process group may take to end once told to.
END_LIMIT = 30
# The lock file inside a folder that lock() holds.
LOCK_FILE = ".lock"
# replace(): the new thing is in place, but the old one could not be removed.
OLD_LEFT = 3


class StepFailed(Exception):
    """A step of the run that failed, or input it refused: the step, what
    went wrong, and the last lines of what its command printed."""

    def __init__(self, step, what, tail=""):
        super().__init__(step, what, tail)
        self.step, self.what, self.tail = step, what, tail

    def __str__(self):
        tail = " | ".join(line.strip() for line in self.tail.splitlines() if line.strip())
        return f"{self.step}: {self.what}" + (f"; its last lines: {tail}" if tail else "")


class OldLeft(Exception):
    """replace() put the new thing in place; the old one, left at the new
    one's former path, could not be removed."""


# The name the run's lines start with: the entry script's, as a user typed it.
name = os.path.basename(sys.argv[0])


def say(text):
    """A line of the run's own, on the error stream, so that what a command
    prints stays apart."""
    print(f"{name}: {text}", file=sys.stderr, flush=True)


def shown(command):
    return " ".join(str(word) for word in command)


# --- Commands in process groups of their own ------------------------------------

def start(step, command, *, terminal=False, **options):
    """COMMAND started in a process group of its own (end() ends the whole
    group), its input nothing unless OPTIONS say otherwise. With TERMINAL it
    stays in this run's session and group instead, so that it can ask on
    the terminal (sudo, for a password: a new session has none); Ctrl-C
    reaches it there, and end() ends it alone."""
    options.setdefault("stdin", subprocess.DEVNULL)
    try:
        return subprocess.Popen([str(w) for w in command], start_new_session=not terminal, **options)
    except OSError as error:
        raise StepFailed(step, f"cannot start {shown(command)}: {error.strerror}") from None


def end(process, limit=END_LIMIT):
    """Ends the process group PROCESS leads, whatever of it still runs:
    told to end, then killed after LIMIT seconds; a process that leads no
    group (started with TERMINAL) alone. Nothing else of the machine is
    touched."""
    def signal_group(number):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            if os.getpgid(process.pid) == process.pid:
                os.killpg(process.pid, number)
            else:
                os.kill(process.pid, number)
    signal_group(signal.SIGTERM)
    try:
        process.wait(limit)
    except subprocess.TimeoutExpired:
        pass
    signal_group(signal.SIGKILL)
    process.wait()


class TimedOut(StepFailed):
    """A command that ran past its limit, and was ended."""


def waited(step, command, process, wait):
    """What WAIT() gives once PROCESS has ended; the process's group is
    ended if it runs past WAIT's time-out (TimedOut) or the run is
    interrupted."""
    try:
        return wait()
    except subprocess.TimeoutExpired as expired:
        end(process)
        raise TimedOut(step, f"{shown(command)} did not end within {expired.timeout} s") from None
    except BaseException:
        end(process)
        raise


def call(step, command, *, limit=None, **options):
    """Runs COMMAND for STEP with the output OPTIONS give it (a file, say,
    or nothing) and returns its exit code; its group is ended if it runs
    past LIMIT seconds (TimedOut) or the run is interrupted."""
    process = start(step, command, **options)
    return waited(step, command, process, lambda: process.wait(timeout=limit))


def run(step, command, *, quiet=False, check=True, copy=None, **options):
    """Runs COMMAND for STEP with its output on ours (or kept, when QUIET),
    and in the file COPY if given, and returns its exit code; a failure
    raises StepFailed when CHECK."""
    tail = collections.deque(maxlen=TAIL_LINES)
    process = start(step, command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
    try:
        with open(copy, "w", encoding="utf-8") if copy else contextlib.nullcontext() as kept:
            for raw in process.stdout:
                line = raw.decode("utf-8", "replace")
                tail.append(line)
                if kept:
                    kept.write(line)
                if not quiet:
                    sys.stdout.write(line)
                    sys.stdout.flush()
        process.wait()
    except BaseException:
        # Ended from outside (a signal, Ctrl-C): the command's whole group
        # goes too, before anything waits for it.
        end(process)
        raise
    finally:
        process.stdout.close()
    if check and process.returncode != 0:
        raise StepFailed(step, f"{shown(command)} failed (exit {process.returncode})", "".join(tail))
    return process.returncode


def capture(step, command, *, limit=None, **options):
    """COMMAND's run as a CompletedProcess with its output and error output
    as text; its group is ended if it runs past LIMIT seconds (TimedOut)
    or the run is interrupted."""
    process = start(step, command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                    **options)
    out, err = waited(step, command, process, lambda: process.communicate(timeout=limit))
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def wait_until(check, limit, interval=0.1):
    """Whether CHECK() came true within LIMIT seconds, asked every INTERVAL
    seconds: for what gives no event to wait on (a file, another process)."""
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def output(step, command, *, check=True, **options):
    """COMMAND's standard output for STEP, as text; its error output is
    shown only when it fails."""
    done = capture(step, command, **options)
    if check and done.returncode != 0:
        raise StepFailed(step, f"{shown(command)} failed (exit {done.returncode})",
                         (done.stdout + done.stderr)[-2000:])
    return done.stdout


# --- Files ----------------------------------------------------------------------

@contextlib.contextmanager
def lock(folder, who, file=LOCK_FILE):
    """Holds FOLDER's lock (the file FILE in the folder itself) for the
    block. WHO says what this run does with it; a run that waits names the
    holder. A lock is the host's: QEMU's 9p share grants a guest every lock
    without taking it on the host, so one taken in the emulated machine
    excludes nobody outside it (the host takes it for its guest)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, file)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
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
    the whole path of what stayed (shutil's own names only the entry)."""
    def whole_path(function, failed, error):
        raise OSError(error.errno, error.strerror, failed) from error
    if os.path.isdir(path) and not os.path.islink(path):
        if sys.version_info >= (3, 12):
            shutil.rmtree(path, onexc=whole_path)
        else:
            shutil.rmtree(path, onerror=lambda function, failed, info: whole_path(function, failed, info[1]))
    elif os.path.lexists(path):
        os.unlink(path)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


@contextlib.contextmanager
def temporary_beside(final):
    """A path, not yet made, under a folder of a unique name beside FINAL
    (.NAME.partial.XXXXXXXX), for a block to make something in that is to
    take FINAL's place; the folder goes afterwards, with whatever the block
    left there. Unique across processes and machines that share the folder,
    unlike a process id."""
    parent, base = os.path.split(os.path.abspath(final))
    os.makedirs(parent, exist_ok=True)
    folder = tempfile.mkdtemp(prefix=f".{base}.partial.", dir=parent)
    try:
        yield os.path.join(folder, base)
    finally:
        remove(folder)


AT_FDCWD, RENAME_EXCHANGE = -100, 2


def replace(new, final):
    """Puts NEW in FINAL's place in one step, so that FINAL is always either
    the old one, whole, or the new one. Where FINAL is a folder, renameat2's
    exchange swaps the two names at once (a plain rename cannot replace a
    folder that holds files), and the old one, now at NEW, is removed:
    OldLeft when it cannot be. Both lie on one file system."""
    if not (os.path.isdir(final) and not os.path.islink(final)):
        os.replace(new, final)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(new), AT_FDCWD, os.fsencode(final), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), final)
    try:
        remove(new)
    except OSError as error:
        raise OldLeft(f"the new folder is in place at {final}; the old one is left at {new} and could not be "
                      f"removed: {error}") from error


def write_program(path, text):
    """An executable file PATH (its folder made if need be) that holds TEXT,
    a script with its #! line: a stand-in first on a PATH, say."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o755)


def write_text(path, text):
    """PATH holds TEXT whole, or what it held before."""
    with temporary_beside(path) as partial:
        with open(partial, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(partial, path)


@contextlib.contextmanager
def cache_entry(final, stamp=None, stamp_text=""):
    """Yields a path beside FINAL, not yet made, for the block to make the
    entry in. Only when the block succeeds does it take FINAL's place (in
    one step, whatever was there), and then STAMP is written with
    STAMP_TEXT; on any failure the new entry goes and neither FINAL nor
    STAMP is touched."""
    with temporary_beside(final) as partial:
        yield partial
        if not os.path.lexists(partial):
            raise StepFailed(f"making {final}", "the step made nothing")
        try:
            replace(partial, final)
        except OldLeft as left:
            raise StepFailed(f"making {final}", str(left)) from None
        if stamp:
            write_text(stamp, stamp_text)


# --- The run --------------------------------------------------------------------

class Phases:
    """The time of each phase of a run, for its last line."""

    def __init__(self):
        self.started = self.last = time.monotonic()
        self.done = []

    def end(self, phase):
        now = time.monotonic()
        self.done.append(f"{phase} {round(now - self.last)} s")
        self.last = now

    def add(self, text):
        self.done.append(text)

    def summary(self):
        return f"time by phase: {', '.join(self.done)}; total {round(time.monotonic() - self.started)} s"


def interrupted(number, frame):
    sys.exit(128 + number)


def main(entry, program=None):
    """Runs ENTRY(argv) and exits with what it returns; a failed step ends
    the run with one line that names it. PROGRAM names the run's lines."""
    global name
    name = program or name
    # A run that is told to end leaves through its cleanups (its children,
    # servers and folders), as on Ctrl-C.
    signal.signal(signal.SIGTERM, interrupted)
    try:
        sys.exit(entry(sys.argv[1:]) or 0)
    except StepFailed as failure:
        say(f"FAILED: {failure}")
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
