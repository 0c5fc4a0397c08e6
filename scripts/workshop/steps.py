"""Running the workshop's steps: every command checked, shared things locked,
caches put in place whole.

- run() and output() start a command for a named step. A command that fails
  stops the run with StepFailed: the step, the command, and the last lines
  of what it printed. Nothing is run through a shell.
- lock() holds a file lock as long as its block runs; the lock file names
  who holds it, and a run that has to wait says whom it waits for.
- cache_entry() makes an entry under a temporary name beside where it goes,
  and puts it in place by one rename only when its whole block succeeded;
  a stamp, if any, is written last.
- main() runs a command-line entry: a StepFailed ends it with one line and
  exit code 1.
"""

import collections
import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TAIL_LINES = 8


class StepFailed(Exception):
    def __init__(self, step, what, tail=""):
        super().__init__(step, what, tail)
        self.step, self.what, self.tail = step, what, tail

    def __str__(self):
        tail = " | ".join(line.strip() for line in self.tail.splitlines() if line.strip())
        return f"{self.step}: {self.what}" + (f"; its last lines: {tail}" if tail else "")


# The name the run's lines start with: the entry script's, as a user typed it.
name = os.path.basename(sys.argv[0])


def program():
    return name


def say(text):
    print(f"{program()}: {text}", file=sys.stderr, flush=True)


def shown(command):
    return " ".join(str(word) for word in command)


def run(step, command, *, quiet=False, check=True, **options):
    """Runs COMMAND for STEP with its output on ours (or kept, when QUIET),
    and returns its exit code; a failure raises StepFailed when CHECK."""
    tail = collections.deque(maxlen=TAIL_LINES)
    options.setdefault("stdin", subprocess.DEVNULL)
    try:
        process = subprocess.Popen([str(w) for w in command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   **options)
    except OSError as error:
        raise StepFailed(step, f"cannot start {shown(command)}: {error.strerror}") from None
    with process:
        try:
            for raw in process.stdout:
                line = raw.decode("utf-8", "replace")
                tail.append(line)
                if not quiet:
                    sys.stdout.write(line)
                    sys.stdout.flush()
        except BaseException:
            # Ended from outside (a signal, Ctrl-C): our child goes too.
            process.terminate()
            raise
    if check and process.returncode != 0:
        raise StepFailed(step, f"{shown(command)} failed (exit {process.returncode})", "".join(tail))
    return process.returncode


def output(step, command, *, check=True, **options):
    """COMMAND's standard output for STEP, as text; its error output is
    shown only when it fails."""
    options.setdefault("stdin", subprocess.DEVNULL)
    try:
        done = subprocess.run([str(w) for w in command], capture_output=True, text=True, errors="replace",
                              **options)
    except OSError as error:
        raise StepFailed(step, f"cannot start {shown(command)}: {error.strerror}") from None
    if check and done.returncode != 0:
        raise StepFailed(step, f"{shown(command)} failed (exit {done.returncode})",
                         (done.stdout + done.stderr)[-2000:])
    return done.stdout


@contextlib.contextmanager
def lock(path, who):
    """Holds PATH's lock (PATH.lock) for the block. WHO says what this run
    does with it; a run that waits names the holder."""
    lock_file = path + ".lock"
    os.makedirs(os.path.dirname(lock_file) or ".", exist_ok=True)
    fd = os.open(lock_file, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(fd, 4096, 0).decode("utf-8", "replace").strip() or "another run"
            say(f"waiting for another run that holds {path} ({holder})")
            fcntl.flock(fd, fcntl.LOCK_EX)
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"process {os.getpid()}, {program()}: {who}\n".encode(), 0)
        yield
    finally:
        os.close(fd)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


@contextlib.contextmanager
def cache_entry(final, stamp=None, stamp_text=""):
    """Yields a temporary path beside FINAL for the block to make the entry
    in. Only when the block succeeds is it renamed to FINAL (replacing what
    was there), and then STAMP written with STAMP_TEXT; on any failure the
    temporary entry goes and neither FINAL nor STAMP is touched."""
    partial = f"{final}.partial.{os.getpid()}"
    remove(partial)
    try:
        yield partial
        if not os.path.lexists(partial):
            raise StepFailed(f"making {final}", "the step made nothing")
        if os.path.isdir(final) and not os.path.islink(final):
            # A directory cannot be renamed over another that is not empty.
            old = f"{final}.old.{os.getpid()}"
            os.rename(final, old)
            os.rename(partial, final)
            shutil.rmtree(old)
        else:
            os.replace(partial, final)
        if stamp:
            with open(stamp + ".partial", "w", encoding="utf-8") as f:
                f.write(stamp_text)
            os.replace(stamp + ".partial", stamp)
    finally:
        remove(partial)


class Phases:
    """The time of each phase of a run, for its last line."""

    def __init__(self):
        self.started = self.last = time.monotonic()
        self.done = []

    def end(self, name):
        now = time.monotonic()
        self.done.append(f"{name} {round(now - self.last)} s")
        self.last = now

    def add(self, text):
        self.done.append(text)

    def summary(self):
        return f"time by phase: {', '.join(self.done)}; total {round(time.monotonic() - self.started)} s"


def main(entry):
    """Runs ENTRY(argv) and exits with what it returns; a failed step ends
    the run with one line that names it."""
    # A run that is told to end leaves through its cleanups (its children,
    # servers and folders), as on Ctrl-C.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    try:
        sys.exit(entry(sys.argv[1:]) or 0)
    except StepFailed as failure:
        say(f"FAILED: {failure}")
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
