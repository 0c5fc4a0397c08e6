"""Every command the workshop runs, run one way: in a process group of its
own, which is ended whole when the run is interrupted or the command runs
past its limit, with its result checked. The only module that starts a
process; nothing is run through a shell.

A failure stops the run with StepFailed, which names the step, the command
and its last lines; main() turns it into one line and exit code 1.
"""

import collections
import contextlib
import os
import signal
import subprocess
import sys
import time

PIPE, STDOUT = subprocess.PIPE, subprocess.STDOUT
TAIL_LINES = 8
# How long a process group may take to end once told to.
END_LIMIT = 30


class StepFailed(Exception):
    """A step that failed, or input it refused: the step, what went wrong,
    and the last lines of what its command printed."""

    def __init__(self, step, what, tail=""):
        super().__init__(step, what, tail)
        self.step, self.what, self.tail = step, what, tail

    def __str__(self):
        tail = " | ".join(line.strip() for line in self.tail.splitlines() if line.strip())
        return f"{self.step}: {self.what}" + (f"; its last lines: {tail}" if tail else "")


class TimedOut(StepFailed):
    """A command that ran past its limit, and was ended."""


# The name the run's lines start with: the entry script's.
name = os.path.basename(sys.argv[0])


def say(text):
    """A line of the run's own, on the error stream, apart from what commands print."""
    print(f"{name}: {text}", file=sys.stderr, flush=True)


def shown(command):
    return " ".join(str(word) for word in command)


def start(step, command, *, log=None, terminal=False, **options):
    """COMMAND started in a process group of its own, its input nothing and
    its output in the file LOG (appended; nowhere without one) unless
    OPTIONS say otherwise. A file, never a pipe, for a command whose
    children outlive it (Wine's servers and services): whatever reads a pipe
    would wait for them. With TERMINAL it stays in this run's session, so
    that it can ask on the terminal (sudo); end() then ends it alone."""
    options.setdefault("stdin", subprocess.DEVNULL)
    with open(log or os.devnull, "ab") as out:
        options.setdefault("stdout", out)
        options.setdefault("stderr", STDOUT if options["stdout"] is out else out)
        try:
            return subprocess.Popen([str(w) for w in command], start_new_session=not terminal, **options)
        except OSError as error:
            raise StepFailed(step, f"cannot start {shown(command)}: {error.strerror}") from None


def end(process, limit=END_LIMIT):
    """Ends what still runs of the group PROCESS leads (PROCESS alone where
    it leads none): told to end, then killed after LIMIT seconds."""
    def signal_group(number):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            if os.getpgid(process.pid) == process.pid:
                os.killpg(process.pid, number)
            else:
                os.kill(process.pid, number)
    signal_group(signal.SIGTERM)
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(limit)
    signal_group(signal.SIGKILL)
    process.wait()


def finished(step, process, limit=None, wait=None):
    """What WAIT() (else the exit code) gives once PROCESS has ended; its
    group is ended when it runs past LIMIT seconds (TimedOut) or the run is
    interrupted meanwhile."""
    try:
        return wait() if wait else process.wait(limit)
    except subprocess.TimeoutExpired:
        end(process)
        raise TimedOut(step, f"{shown(process.args)} did not end within {limit} s") from None
    except BaseException:
        end(process)
        raise


def run(step, command, *, show=False, log=None, check=True, limit=None, **options):
    """Runs COMMAND for STEP and returns its exit code. Its output goes to
    the file LOG where one is given (and the command may run LIMIT seconds);
    else through a pipe, to our own output when SHOW, and kept for the
    failure's tail either way. A failure raises StepFailed when CHECK."""
    if log:
        code = finished(step, start(step, command, log=log, **options), limit)
        if check and code != 0:
            raise StepFailed(step, f"{shown(command)} failed (exit {code}; its output: {log})")
        return code
    tail = collections.deque(maxlen=TAIL_LINES)
    process = start(step, command, stdout=PIPE, stderr=STDOUT, **options)

    def copy():
        for raw in process.stdout:
            tail.append(raw.decode("utf-8", "replace"))
            if show:
                sys.stdout.write(tail[-1])
                sys.stdout.flush()
        return process.wait()
    try:
        code = finished(step, process, wait=copy)
    finally:
        process.stdout.close()
    if check and code != 0:
        raise StepFailed(step, f"{shown(command)} failed (exit {code})", "".join(tail))
    return code


def capture(step, command, *, check=True, limit=None, **options):
    """COMMAND's run as a CompletedProcess with its output and error output
    (None with stderr=STDOUT, which puts it in the output) as text; a
    failure raises StepFailed when CHECK."""
    options.setdefault("stderr", PIPE)
    process = start(step, command, stdout=PIPE, text=True, errors="replace", **options)
    out, err = finished(step, process, limit, lambda: process.communicate(timeout=limit))
    if check and process.returncode != 0:
        raise StepFailed(step, f"{shown(command)} failed (exit {process.returncode})", (out + (err or ""))[-2000:])
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def output(step, command, **options):
    """COMMAND's standard output, as text; checked."""
    return capture(step, command, **options).stdout


def wait_until(check, limit, interval=0.1):
    """Whether CHECK() came true within LIMIT seconds, asked every INTERVAL
    seconds: for what gives no event to wait on (a file, another process)."""
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def main(entry, program=None):
    """Runs ENTRY(argv) and exits with what it returns; a failed step ends
    the run with one line that names it. A run told to end (SIGTERM) leaves
    through its cleanups, as on Ctrl-C."""
    global name
    name = program or name
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    try:
        sys.exit(entry(sys.argv[1:]) or 0)
    except StepFailed as failure:
        say(f"FAILED: {failure}")
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
