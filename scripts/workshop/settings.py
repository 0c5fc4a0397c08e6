"""The user's settings, read once, here alone (CONTRIBUTING.md lists them),
the tree's places, the size of this host, and the environment of every
command the workshop starts: this module is the only one that reads the
user's settings or writes an environment. What one part of the workshop
tells another goes as an argument, never as a setting.
"""

import os

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(SCRIPTS)
BUILD = os.path.join(ROOT, "build")
# How a module of the workshop runs as a command of its own: through the one
# launcher, which runs Debian's Python with this tree's modules.
PYTHON = os.path.join(SCRIPTS, "python")

_given = os.environ

CCACHE = _given.get("RELAUNCHER_CCACHE", "1") != "0"
HIDE_WINE32 = _given.get("RELAUNCHER_HIDE_WINE32", "0") not in ("", "0")
SKIP_X86_EMULATION = _given.get("RELAUNCHER_SKIP_X86_EMULATION", "0") not in ("", "0")
MACHINE_ACCEL = _given.get("RELAUNCHER_X86_MACHINE_ACCEL") or "tcg"
SIGN_PKCS12 = _given.get("RELAUNCHER_SIGN_PKCS12", "")
SIGN_PASSWORD_FILE = _given.get("RELAUNCHER_SIGN_PASSWORD_FILE", "")
SIGN_TIMESTAMP_URL = _given.get("RELAUNCHER_SIGN_TIMESTAMP_URL", "")
RELEASE_UNCOMMITTED = _given.get("RELAUNCHER_RELEASE_UNCOMMITTED", "0") not in ("", "0")
SOURCE_DATE_EPOCH = _given.get("SOURCE_DATE_EPOCH", "")
# Wine's own: its debug channels, and the DLLs it leaves out (no .NET, no
# browser engine to install).
WINEDEBUG = _given.get("WINEDEBUG") or "-all"
WINEDLLOVERRIDES = _given.get("WINEDLLOVERRIDES") or "mscoree,mshtml="
_CACHE = os.path.join(_given.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "relauncher")
_JOBS = _given.get("RELAUNCHER_JOBS", "")
# CTest's word of the Wine slot it gave a test ("id:N,slots:1").
CTEST_SLOT = _given.get("CTEST_RESOURCE_GROUP_0_WINE_SLOT", "")


def cache(name=""):
    """The folder of what outlives a run (the set-up's record, the Wine
    templates, the emulated machine), or one entry of it."""
    return os.path.join(_CACHE, name) if name else _CACHE


def width():
    """How many things this run does at once: the processors it may use
    (those taskset leaves it), unless RELAUNCHER_JOBS pins the number."""
    if _JOBS:
        if not _JOBS.isdigit() or int(_JOBS) < 1:
            raise ValueError(f"RELAUNCHER_JOBS is {_JOBS!r}, not a number of processors")
        return int(_JOBS)
    return len(os.sched_getaffinity(0))


def memory():
    """The bytes of memory this host has free for the run (MemAvailable)."""
    with open("/proc/meminfo", encoding="ascii") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["MemAvailable"].split()[0]) * 1024


def environment(**changes):
    """The environment of a command: this run's own with CHANGES (a value
    of None takes a name out)."""
    env = dict(_given)
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env
