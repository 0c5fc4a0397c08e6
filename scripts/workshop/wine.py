"""Wine for the tests, the benchmark and the demonstration: what this host's
Wine runs, its prefixes, and a persistent wineserver for each, so that each
program starts fast.

Some kernels refuse 32-bit code: there Wine's 32-bit loader fails with "Exec
format error" and only the 64-bit loader runs, with 64-bit programs.
RELAUNCHER_HIDE_WINE32=1 makes the workshop behave as on such a host, to try
that path anywhere.

The prefixes are always 64-bit ones, so that the 64-bit build runs in them:
where 32-bit programs run, prefixes with WoW64 made by the 32-bit loader
(build/wine); where they cannot, 64-bit-only ones made by the 64-bit loader
(build/wine64); in the emulated machine, in its memory.
RELAUNCHER_WINE_PREFIXES names another folder: the demonstration and the
benchmark keep theirs apart from the tests'.

Each build has prefixes of its own, "slots", each with its own wineserver.
A wineserver's processes are all its process list shows, so the tests that
start processes named Tarnquill.exe run side by side when they are in
different slots (CMake gives each test its slot: RELAUNCHER_WINE_SLOT), and
the 32-bit and 64-bit suites never see each other's processes. One run at a
time starts and stops the servers of a folder of prefixes: it holds the
folder (hold_prefixes()), and another run that wants it waits.
RELAUNCHER_WINE_SLOTS (default 2) sets how many slots a build has; with one,
every test's slot is that one, and its tests must run one at a time.

A new prefix takes a while to make: one, the template, is made once per Wine
version and kind, and every slot starts as a copy of it. Most of a new
prefix (1.2 of 1.3 GB for WoW64) is copies of Wine's own DLLs, which Wine
loads from its own folders anyway: the copies only have to be there. So the
cache (RELAUNCHER_WINE_PREFIX_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/relauncher/wine-prefixes;
"none": not kept) keeps the rest, a few MB, and a list of where each copy
comes from; a template is made again from it and from Wine's installation.
Where Wine's files are read-only (the emulated machine, a user's own
account), the template links to them; where this run could write into them
(root on the host), it holds copies, so that no Windows program can write
into Wine itself.

A slot is stamped (x64-1.booted) only once its boot has passed; one
without the stamp, say of a run whose boot failed or was killed, is made
afresh from the template.

Every Wine process the workshop starts runs with the kernel's address-space
randomization off (at_fixed_addresses()), and so does all it starts.

  python3 -m workshop.wine run x86|x64 PROGRAM [ARGUMENT...]     (scripts/wine-run)
  python3 -m workshop.wine map-drive x86|x64 X: FOLDER           (scripts/wine-map-drive)
  python3 -m workshop.wine template             holds the prefixes, makes the template
  python3 -m workshop.wine start [x86|x64...] [-- COMMAND...]
      holds the prefixes, starts the slots of those builds (all that run
      here when none is named), runs COMMAND in their environment, and ends
      their servers
"""

import argparse
import contextlib
import filecmp
import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from workshop import presets, steps
from workshop.steps import ROOT, StepFailed, cache_entry, lock, main, output, remove, run, say

WINE32_LOADER = "/usr/lib/wine/wine"
WINE64_LOADER = "/usr/lib/wine/wine64"
ARCHS = ("x86", "x64")
# Goes up when the template is set up or kept differently, so that no kept
# template of the old kind is used.
TEMPLATE_FORMAT = 4
# How long a slot's server outlives its last program: long enough for any
# pause between a run's tests in one slot, short enough that a run that was
# killed leaves none behind for long.
SERVER_LINGER = 900
# How long a new prefix's set-up may take. Wine's first process in a new
# prefix waits five minutes at most for it (a bound fixed in Wine), then
# goes on in the half-made prefix and fails ("could not load kernel32.dll,
# status c0000135"), while the set-up goes on. A WoW64 set-up took 130 s
# in the emulated machine beside a host at load 3, over 300 s beside one at
# load 14.
SETUP_LIMIT = 1800
# How long a server may take to end once told to (it writes the registry).
SERVER_END_LIMIT = 60
# The list of the template's copies of Wine's own files: [path in the
# prefix, Wine's file, its size], one a file.
OWN_FILES = ".wine-own-files"
SLOT = re.compile(r"^x(?:86|64)-\d+$")
# The template, the slots and what goes with them (stamps, boot logs): what
# a new template replaces.
TEMPLATE_AND_SLOTS = re.compile(r"^(?:template|x(?:86|64)-\d+)(?:\..*)?$")

_held = None   # the folder of prefixes this process holds


# --- What this host's Wine is ---------------------------------------------------

def prepare_environment():
    """Decides once per run what this host's Wine is and hands it down, in
    the environment, to everything the run starts, so that a test program's
    start does not start Wine's loaders first: Wine is asked only what the
    environment does not say yet."""
    if not os.environ.get("RELAUNCHER_WINE_VERSION"):
        # Wine must be there and its 64-bit loader must start; every host of
        # this kind runs 64-bit code.
        if not os.access(WINE64_LOADER, os.X_OK) or not shutil.which("wineserver"):
            raise StepFailed("finding Wine", f"Wine is not installed ({WINE64_LOADER} or wineserver is missing): run "
                             "scripts/setup.sh, or apt-get install wine wine64 (and wine32:i386 for 32-bit programs)")
        try:
            version = output("finding Wine", [WINE64_LOADER, "--version"]).strip()
        except StepFailed as failure:
            raise StepFailed("finding Wine", f"Wine's 64-bit loader does not start ({failure.what}): reinstall the "
                             "packages wine and wine64", failure.tail) from None
        os.environ["RELAUNCHER_WINE_VERSION"] = version
    if not os.environ.get("RELAUNCHER_WINE32"):
        if os.environ.get("RELAUNCHER_HIDE_WINE32", "0") != "0":
            os.environ["RELAUNCHER_WINE32"] = "hidden"
        else:
            os.environ["RELAUNCHER_WINE32"] = "yes" if wine32_starts() else "no"
    wine32 = os.environ["RELAUNCHER_WINE32"] == "yes"
    os.environ["WINEARCH"] = "win64"
    os.environ["WINEDEBUG"] = os.environ.get("WINEDEBUG") or "-all"
    os.environ["WINEDLLOVERRIDES"] = os.environ.get("WINEDLLOVERRIDES") or "mscoree,mshtml="
    if not wine32:
        os.environ["WINELOADER"] = WINE64_LOADER
    folder = os.environ.get("RELAUNCHER_WINE_PREFIXES") or os.path.join(ROOT, "build", "wine" if wine32 else "wine64")
    # Absolute: the tests run in folders of their own.
    os.environ["RELAUNCHER_WINE_PREFIXES"] = os.path.abspath(folder)


def wine32_starts():
    """Whether Wine's 32-bit loader starts; where the kernel refuses 32-bit
    code it cannot, which is an answer, not a failure."""
    if not os.access(WINE32_LOADER, os.X_OK):
        return False
    try:
        return steps.call("starting Wine's 32-bit loader", [WINE32_LOADER, "--version"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0
    except StepFailed:
        return False


def runs_32bit():
    prepare_environment()
    return os.environ["RELAUNCHER_WINE32"] == "yes"


def missing_reason():
    """Why 32-bit programs do not run here, for the workshop's messages."""
    prepare_environment()
    if os.environ["RELAUNCHER_WINE32"] == "hidden":
        return "RELAUNCHER_HIDE_WINE32 hides Wine's 32-bit loader"
    if os.access(WINE32_LOADER, os.X_OK):
        return f"the kernel refuses 32-bit code: {WINE32_LOADER} does not start"
    return "Wine's 32-bit loader is not installed (package wine32:i386)"


def loader_for(arch):
    """The loader for programs of an architecture (x86 or x64)."""
    if arch == "x64":
        return WINE64_LOADER
    if arch == "x86":
        if not runs_32bit():
            raise StepFailed("choosing Wine's loader",
                             f"32-bit Windows programs cannot run on this host ({missing_reason()})")
        return "wine"
    raise StepFailed("choosing Wine's loader", f"unknown architecture '{arch}' (x86 or x64)")


def boot_loader():
    """The loader that makes and boots the prefixes: the one whose kind of
    prefix (WoW64 or 64-bit only) runs everything that runs here."""
    return "wine" if runs_32bit() else WINE64_LOADER


def kind():
    return "wow64" if runs_32bit() else "win64"


def archs_here():
    return ["x86", "x64"] if runs_32bit() else ["x64"]


def slots():
    value = os.environ.get("RELAUNCHER_WINE_SLOTS") or "2"
    if not value.isdigit() or int(value) < 1:
        raise StepFailed("choosing Wine's prefixes", f"RELAUNCHER_WINE_SLOTS is {value!r}, not a number of slots")
    return int(value)


def prefixes():
    """The folder of this run's prefixes."""
    prepare_environment()
    return os.environ["RELAUNCHER_WINE_PREFIXES"]


def prefix(arch, slot=1):
    """The prefix of one slot of a build (x86 or x64)."""
    if arch not in ARCHS:
        raise StepFailed("choosing Wine's prefixes", f"unknown architecture '{arch}' (x86 or x64)")
    return os.path.join(prefixes(), f"{arch}-{slot}")


def select_slot(arch, slot=None):
    """Sets WINEPREFIX to the prefix of that build's slot (SLOT, else
    RELAUNCHER_WINE_SLOT, else 1; the last one where there are fewer), as
    every program of the build runs in it; returns it."""
    if slot is None:
        value = os.environ.get("RELAUNCHER_WINE_SLOT") or "1"
        if not value.isdigit() or int(value) < 1:
            raise StepFailed("choosing Wine's prefixes", f"RELAUNCHER_WINE_SLOT is {value!r}, not a slot")
        slot = int(value)
    chosen = prefix(arch, min(slot, slots()))
    os.environ["WINEPREFIX"] = chosen
    return chosen


def pick_build(want=None):
    """The build that the demonstration and the benchmark run: (preset,
    arch, why). The 32-bit program, the main one, where the host runs it
    (or where asked: want="x86"); else the 64-bit one. None where the
    32-bit program was asked for and cannot run here."""
    if runs_32bit():
        why = "the 32-bit program, as asked" if want == "x86" else \
            "the 32-bit program, the main one: this host runs 32-bit Windows programs"
        return "windows", "x86", why
    if want == "x86":
        return None
    return "windows64", "x64", \
        f"the 64-bit program, because 32-bit programs cannot run on this host ({missing_reason()})"


def cache_folder():
    return os.environ.get("RELAUNCHER_WINE_PREFIX_CACHE") or presets.cache("wine-prefixes")


def template_key():
    """What a template is made of: this Wine, its kind, and how the
    workshop sets it up."""
    prepare_environment()
    version = re.sub(r"[^A-Za-z0-9.]", "-", os.environ["RELAUNCHER_WINE_VERSION"])
    return f"{kind()}-{version}-setup{TEMPLATE_FORMAT}"


def wine_env(prefix_path):
    return dict(os.environ, WINEPREFIX=prefix_path)


# --- Wine's own files -----------------------------------------------------------

def own_dirs():
    """Wine's own files: its DLLs and programs (Windows side) and its data."""
    return [d for d in sorted(glob.glob("/usr/lib/*/wine/*-windows")) + ["/usr/share/wine"] if os.path.isdir(d)]


def own_files_writable():
    """Whether this run could write into Wine's own files: where Wine is
    installed and this is root, not in the emulated machine, which sees this
    host's file system read-only, nor as a user."""
    return any(os.access(d, os.W_OK) for d in own_dirs())


def copies_of_own_files(folder):
    """[path in FOLDER, Wine's file, size] for each file of FOLDER that is a
    copy of one of Wine's own: a file with the name, size and bytes of one
    of Wine's. One process compares them all: in the emulated machine, a
    program started per file took four minutes."""
    own = {}
    for own_dir in own_dirs():
        for parent, _, names in os.walk(own_dir):
            for name in names:
                path = os.path.join(parent, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    own.setdefault((name, os.path.getsize(path)), []).append(path)
    found = []
    for parent, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(parent, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            size = os.path.getsize(path)
            for candidate in own.get((name, size), []):
                if filecmp.cmp(candidate, path, shallow=False):
                    found.append([os.path.relpath(path, folder), candidate, size])
                    break
    return found


def read_own_files(folder):
    with open(os.path.join(folder, OWN_FILES), encoding="utf-8") as f:
        return json.load(f)


def place_own_file(wine_file, path, linked):
    """One of Wine's own files in a prefix: a link to it where Wine's files
    are read-only, else a copy, never a hard link, which a program that
    writes in place would write through."""
    if linked:
        os.symlink(wine_file, path)
    else:
        shutil.copy2(wine_file, path)


# --- The template ---------------------------------------------------------------

def server_pid(prefix_path):
    """The process of the prefix's own server, which works in a folder named
    after the prefix's device and inode (/tmp/.wine-UID/server-DEV-INODE, in
    hexadecimal): found by that folder, not by a name; None when none runs."""
    try:
        status = os.stat(prefix_path)
    except FileNotFoundError:
        return None
    folder = f"/server-{status.st_dev:x}-{status.st_ino:x}"
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd").endswith(folder) and \
                        os.path.basename(os.readlink(f"/proc/{entry}/exe")).startswith("wineserver"):
                    return int(entry)
            except OSError:
                continue
    return None


def end_server(step, prefix_path):
    """Ends the prefix's server, if one runs, and with it its programs."""
    pid = server_pid(prefix_path)
    if pid is None:
        return
    # Exit code 1 where the server ended meanwhile: what counts is that it
    # is gone.
    quiet_command(step, ["wineserver", "-k"], prefix_path)
    if not wait_for_server_end(prefix_path, pid):
        raise StepFailed(step, f"the server of {prefix_path} (process {pid}) did not end within {SERVER_END_LIMIT} s")


def wait_for_server_end(prefix_path, pid, limit=SERVER_END_LIMIT):
    """Whether the server PID of the prefix ended within LIMIT seconds."""
    return steps.wait_until(lambda: server_pid(prefix_path) != pid, limit)


def at_fixed_addresses(command):
    """COMMAND, a Wine process, with the kernel's address-space randomization
    off (setarch -R), for it and every process it starts. Debian's Wine has
    no preloader to reserve the address ranges a Windows process needs
    before the kernel lays out the new process; with randomization, about
    one Wine process in ten thousand ended in its loader, exit code 1,
    before its program began and saying nothing (7 of 80,000 started side
    by side; none of 80,000 without randomization)."""
    return ["setarch", "-R", *command]


def wine_command(step, command, prefix_path, log):
    """Runs a Wine command in a prefix with its output in LOG (never a pipe:
    Wine's services, which outlive the command, inherit it, and whatever
    reads a pipe would wait for them); its exit code."""
    with open(log, "a", encoding="utf-8") as f:
        return steps.call(step, at_fixed_addresses(command), env=wine_env(prefix_path), stdout=f,
                          stderr=subprocess.STDOUT)


def quiet_command(step, command, prefix_path, limit=None):
    """Runs a Wine command in a prefix with no output of ours (a server it
    starts would hold a pipe open for as long as it runs); its exit code
    (TimedOut past LIMIT seconds)."""
    return steps.call(step, at_fixed_addresses(command), env=wine_env(prefix_path), stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL, limit=limit)


def log_tail(log):
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-5:])
    except OSError:
        return ""


def boot_template(folder, log):
    """A new prefix in FOLDER, made by a server of its own, which has ended
    (and written the registry) when this returns.

    Where the set-up outlasts Wine's wait for it, the first 'wineboot -i'
    fails while the set-up goes on: this waits for the set-up to end (its
    server ends with it) and boots the prefix once more, as it is. Starting
    afresh instead threw the set-up away and met the same wait again."""
    step = "making the Wine prefix template"
    remove(folder)
    os.makedirs(folder)
    with open(log, "w", encoding="utf-8"):
        pass
    boot = [boot_loader(), "wineboot", "-i"]
    if wine_command(step, boot, folder, log) != 0:
        say(f"'wineboot -i' ended before the set-up of the prefix {folder}: waiting for the set-up to end")
        if not wait_for_setup(step, folder):
            end_server(step, folder)
            raise StepFailed(step, f"the set-up of the prefix {folder} did not end within {SETUP_LIMIT} s "
                             f"(its output: {log})", log_tail(log))
        if wine_command(step, boot, folder, log) != 0:
            end_server(step, folder)
            raise StepFailed(step, f"'wineboot -i' failed making the prefix {folder}, also once its set-up had "
                             f"ended (its output: {log})", log_tail(log))
    if quiet_devices(step, folder, log) != 0:
        end_server(step, folder)
        raise StepFailed(step, f"'reg add' failed in the new prefix {folder} (its output: {log})", log_tail(log))
    pid = server_pid(folder)
    if quiet_command(step, ["wineserver", "-w"], folder) != 0:
        raise StepFailed(step, f"'wineserver -w' failed waiting for the server of {folder}")
    if pid and not wait_for_server_end(folder, pid):
        raise StepFailed(step, f"the server of {folder} did not end within {SERVER_END_LIMIT} s")


def wait_for_setup(step, folder):
    """Whether the prefix's server, which runs until the set-up and the
    services it started have ended, ended within SETUP_LIMIT seconds;
    waited for by 'wineserver -w', which sleeps on the server's lock."""
    try:
        return quiet_command(step, ["wineserver", "-w"], folder, limit=SETUP_LIMIT) == 0
    except steps.TimedOut:
        return False


def quiet_devices(step, folder, log):
    """Wine's HID bus driver asks SDL for game controllers every few
    milliseconds, for as long as the prefix runs: a steady load that slows
    every test (by much in the emulated machine), for devices that no test
    uses. The driver still runs and still finds the system's own devices."""
    return wine_command(step, [boot_loader(), "reg", "add", r"HKLM\System\CurrentControlSet\Services\winebus",
                               "/v", "Enable SDL", "/t", "REG_DWORD", "/d", "0", "/f"], folder, log)


def keep_template(folder, cached):
    """Keeps what of the template FOLDER is not a copy of Wine's own files
    (and the list of those) in the cache file CACHED."""
    step = f"keeping the Wine prefix template in {cached}"
    own = {entry[0] for entry in read_own_files(folder)}
    kept = []
    for parent, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(dirs) + sorted(names):
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder)
            if relative not in own:
                kept.append(relative)
    with cache_entry(cached) as partial, tempfile.TemporaryFile() as listing:
        listing.write(b"".join(os.fsencode(p) + b"\0" for p in kept))
        listing.seek(0)
        run(step, ["tar", "--create", "--file", partial, "--directory", folder, "--no-recursion", "--null",
                   "--verbatim-files-from", "--files-from", "-"], quiet=True, stdin=listing)


def restore_template(cached, folder, linked):
    """The template in FOLDER from the cache file CACHED and Wine's own
    files; False where the kept one cannot be read or no longer fits
    Wine's files (the template is then made afresh)."""
    os.makedirs(folder)
    if run("restoring the Wine prefix template", ["tar", "--extract", "--file", cached, "--directory", folder],
           quiet=True, check=False) != 0:
        say(f"cannot read the kept prefix template {cached}: making it afresh")
        return False
    try:
        own = read_own_files(folder)
    except (OSError, ValueError) as error:
        say(f"the kept prefix template {cached} lists no files of Wine's ({error}): making it afresh")
        return False
    for relative, wine_file, size in own:
        if not os.path.isfile(wine_file) or os.path.getsize(wine_file) != size:
            say(f"the kept prefix template {cached} does not fit Wine's files ({wine_file} has changed): "
                "making it afresh")
            return False
    try:
        for relative, wine_file, _ in own:
            place_own_file(wine_file, os.path.join(folder, relative), linked)
    except OSError as error:
        raise StepFailed("restoring the Wine prefix template", f"cannot place Wine's own files: {error}") from None
    return True


def make_template(folder, log, cached, linked):
    """A new template in FOLDER, and the cache file CACHED (unless None)."""
    step = "making the Wine prefix template"
    say(f"making the Wine prefix template in {os.path.dirname(folder)} (once per Wine version and kind)")
    boot_template(folder, log)
    try:
        own = copies_of_own_files(folder)
        if linked:
            for relative, wine_file, _ in own:
                os.unlink(os.path.join(folder, relative))
                place_own_file(wine_file, os.path.join(folder, relative), linked)
        with open(os.path.join(folder, OWN_FILES), "w", encoding="utf-8") as f:
            json.dump(own, f, indent=0)
    except OSError as error:
        raise StepFailed(step, f"cannot list Wine's own files in the template: {error}") from None
    if cached:
        keep_template(folder, cached)


def template_stamp_text():
    """What the template is made of, as its stamp and its slots' say it."""
    return f"{template_key()}-{'copied' if own_files_writable() else 'linked'}"


def stamped(stamp, text):
    """Whether the stamp file STAMP says TEXT."""
    try:
        return pathlib.Path(stamp).read_text(encoding="utf-8") == text
    except FileNotFoundError:
        return False


def template():
    """The prefix every slot is copied from, made once per Wine version and
    set-up; returns it."""
    folder = held_prefixes()
    final = os.path.join(folder, "template")
    stamp = final + ".version"
    linked = not own_files_writable()
    key = template_key()
    text = template_stamp_text()
    if stamped(stamp, text) and os.path.isdir(final):
        return final
    # Another Wine, or another set-up, made these: none of them fits any more.
    stop_servers(folder)
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            if TEMPLATE_AND_SLOTS.match(name):
                remove(os.path.join(folder, name))
    os.makedirs(folder, exist_ok=True)
    cache = cache_folder()
    cached = None if cache == "none" else os.path.join(cache, f"{key}.tar")
    # Two runs that need the same template make it once; the other waits.
    with lock(cache, f"makes the Wine prefix template for {folder}", template_lock()) if cached else \
            contextlib.nullcontext():
        if cached:
            forget_other_templates(cache, key)
        with cache_entry(final, stamp, text) as partial:
            if not (cached and os.path.isfile(cached) and restore_template(cached, partial, linked)):
                make_template(partial, final + ".boot.log", cached, linked)
    return final


def template_lock(kind_name=None):
    """The cache's lock of the templates of one kind (this run's unless
    KIND_NAME says): a run of the other kind never waits for it."""
    return f".{kind_name or kind()}.lock"


def forget_other_templates(cache, key):
    """Templates of another Wine or set-up are not used again, and a
    half-kept one (.KEY.tar.partial.XXXXXXXX) is of a run that was killed:
    this one holds the lock."""
    for pattern in (f"{kind()}-*", f".{kind()}-*.partial.*"):
        for path in glob.glob(os.path.join(glob.escape(cache), pattern)):
            if os.path.basename(path) != f"{key}.tar":
                remove(path)


# --- The slots ------------------------------------------------------------------

def copy_template(source, target):
    """A slot: Wine's own files hard-linked to the template's (they are only
    read, and are links or copies of Wine's), everything else copied, so
    that nothing a slot writes reaches the template or another slot. One
    process makes a slot: in the emulated machine, a process per file cost
    seconds per slot."""
    own = {entry[0] for entry in read_own_files(source)}

    def copy(path, destination):
        if os.path.relpath(path, source) in own:
            os.link(path, destination)
        else:
            shutil.copy2(path, destination)

    shutil.copytree(source, target, symlinks=True, copy_function=copy)


def make_slot(path):
    with cache_entry(path) as partial:
        try:
            copy_template(os.path.join(prefixes(), "template"), partial)
        except OSError as error:
            raise StepFailed(f"making the Wine prefix {path}", f"cannot copy the template: {error}") from None


def start_server(path):
    """The slot's persistent server. Neither the server nor Wine's
    background services may inherit our output: whatever reads it (CTest, a
    pipe) would wait for them forever. A server that already runs for the
    slot is fine."""
    step = f"starting the Wine server of {path}"
    if quiet_command(step, ["wineserver", f"-p{SERVER_LINGER}"], path) != 0 and not server_pid(path):
        raise StepFailed(step, f"wineserver -p{SERVER_LINGER} failed and no server runs for it")


def boot_slot(path):
    log = path + ".boot.log"
    with open(log, "w", encoding="utf-8") as f:
        try:
            return subprocess.Popen(at_fixed_addresses([boot_loader(), "wineboot"]), env=wine_env(path),
                                    stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
        except OSError as error:
            raise StepFailed(f"booting the Wine prefix {path}", f"cannot start wineboot: {error.strerror}") from None


def start_slots(archs=None):
    """Inside hold_prefixes(): the slots of these builds (all that run here
    when none is named), each a copy of the template, each with a
    persistent server whose services are started. A slot is stamped once
    its boot has passed; one without the stamp is made afresh.

    A plain "wineboot" starts them: "wineboot -i" would update the prefix
    again, and under a persistent server that leaves a second service
    manager behind, which starts Wine's device drivers anew every few
    seconds as long as the server runs."""
    folder = held_prefixes()
    build_archs = list(archs or archs_here())
    for arch in build_archs:
        loader_for(arch)
    forget_half_made(folder)
    made_from = template_stamp_text()
    template()
    booting = {}
    for arch in build_archs:
        for slot in range(1, slots() + 1):
            path = prefix(arch, slot)
            if not stamped(path + ".booted", made_from):
                end_server(f"making the Wine prefix {path}", path)
                remove(path + ".booted")
                remove(path)
                make_slot(path)
            start_server(path)
            booting[path] = boot_slot(path)
    failed = [path for path, process in booting.items() if process.wait() != 0]
    # Once more, one at a time, for the same reason as the template's.
    for path in booting:
        log = path + ".boot.log"
        if path in failed and wine_command(f"booting the Wine prefix {path}", [boot_loader(), "wineboot"], path,
                                           log) != 0:
            remove(path + ".booted")
            raise StepFailed(f"booting the Wine prefix {path}", f"'wineboot' failed twice (its output: {log})",
                             log_tail(log))
        steps.write_text(path + ".booted", made_from)


def held_prefixes():
    """The folder of prefixes, which this run must hold."""
    if _held != prefixes():
        raise StepFailed("starting Wine", f"the prefixes in {prefixes()} are not held by this run (hold_prefixes())")
    return _held


def forget_half_made(folder):
    """What a run that was killed left half-made (.NAME.partial.XXXXXXXX):
    this run holds the folder."""
    for path in glob.glob(os.path.join(glob.escape(folder), ".*.partial.*")):
        if TEMPLATE_AND_SLOTS.match(os.path.basename(path)[1:]):
            remove(path)


def stop_servers(folder, strict=True):
    """Ends the servers of every slot in FOLDER (and with them their
    programs); only the servers of these prefixes, found by their folders."""
    if not os.path.isdir(folder):
        return
    failures = []
    for name in sorted(os.listdir(folder)):
        if SLOT.match(name):
            try:
                end_server("ending the Wine servers", os.path.join(folder, name))
            except StepFailed as failure:
                failures.append(failure)
    for failure in failures[:-1] if strict else failures:
        say(str(failure))
    if strict and failures:
        raise failures[-1]


@contextlib.contextmanager
def hold_prefixes():
    """Holds the folder of prefixes for this run: another run that wants it
    waits. The lock is this process's, which no server or service it starts
    inherits. On leaving, the servers of every slot of the folder end."""
    global _held
    folder = prefixes()
    if _held == folder:
        yield folder
        return
    with lock(folder, f"uses the Wine prefixes in {folder}"):
        _held = folder
        try:
            yield folder
        except BaseException:
            stop_servers(folder, strict=False)
            raise
        else:
            stop_servers(folder)
        finally:
            _held = None


def map_drive(arch, drive, folder):
    """Maps drive X: in every slot of that build's prefixes to a folder of
    its own, FOLDER/slot-N (made if missing), as Wine maps drives: a link in
    dosdevices. Tests in different slots then never meet on the drive."""
    letter = drive.rstrip(":").lower()
    if not re.fullmatch(r"[a-z]", letter):
        raise StepFailed("mapping a drive", f"'{drive}' is not a drive letter")
    step = f"mapping drive {letter.upper()}: in the prefixes"
    for slot in range(1, slots() + 1):
        path = prefix(arch, slot)
        if not os.path.isdir(path):
            raise StepFailed(step, f"no prefix {path}: start Wine first (python3 -m workshop.wine start)")
        target = os.path.abspath(os.path.join(folder, f"slot-{slot}"))
        link = os.path.join(path, "dosdevices", f"{letter}:")
        try:
            os.makedirs(target, exist_ok=True)
            remove(link + ".new")
            os.symlink(target, link + ".new")
            os.replace(link + ".new", link)
        except OSError as error:
            raise StepFailed(step, f"cannot link {link} to {target}: {error}") from None


def run_program(arch, argv):
    """Runs a Windows program of that architecture in its build's slot,
    RELAUNCHER_WINE_SLOT (default 1), in place of this process."""
    prepare_environment()
    # Wine gives each new process its time zone by walking the registry's
    # zones in order until one matches the Unix zone's rules: for UTC the
    # 50th, some 400 requests to the Wine server, a third of all that a
    # process makes to start (about 5% of the 32-bit suites' time in the
    # emulated machine). No test program reads the local time, so they run
    # in a fixed zone that the first entry matches (Afghanistan: +04:30, no
    # daylight saving time), given as a POSIX rule, which needs no time-zone
    # files.
    os.environ["TZ"] = "<+0430>-04:30"
    loader = loader_for(arch)
    select_slot(arch)
    command = at_fixed_addresses([loader, *argv])
    try:
        os.execvp(command[0], command)
    except OSError as error:
        raise StepFailed("running a Windows program", f"cannot start {command[0]}: {error.strerror}") from None


def entry(argv):
    # What follows "--" of start is a command of its own, whatever it holds.
    then = argv[argv.index("--") + 1:] if argv[:1] == ["start"] and "--" in argv else []
    argv = argv[:len(argv) - len(then) - 1] if then or argv[-1:] == ["--"] else argv
    parser = argparse.ArgumentParser(prog="python3 -m workshop.wine", description="Wine's prefixes for the tests, "
                                     "the benchmark and the demonstration.")
    commands = parser.add_subparsers(dest="command", required=True)
    running = commands.add_parser("run", help="runs a Windows program in its build's slot (scripts/wine-run)")
    running.add_argument("arch", choices=ARCHS)
    running.add_argument("program", nargs=argparse.REMAINDER, metavar="PROGRAM [ARGUMENT...]")
    mapping = commands.add_parser("map-drive", help="maps a drive letter in every slot of a build "
                                  "(scripts/wine-map-drive)")
    mapping.add_argument("arch", choices=ARCHS)
    mapping.add_argument("drive", metavar="X:")
    mapping.add_argument("folder")
    commands.add_parser("template", help="holds the prefixes and makes the template")
    starting = commands.add_parser("start", help="holds the prefixes, starts the slots of the builds named (all "
                                   "that run here when none is), runs COMMAND in their environment, and ends their "
                                   "servers")
    starting.add_argument("archs", nargs="*", choices=ARCHS, metavar="x86|x64 [-- COMMAND [ARGUMENT...]]")
    arguments = parser.parse_args(argv)
    if arguments.command == "run":
        if not arguments.program:
            parser.error("run: no program")
        run_program(arguments.arch, arguments.program)
    elif arguments.command == "map-drive":
        prepare_environment()
        map_drive(arguments.arch, arguments.drive, arguments.folder)
    elif arguments.command == "template":
        with hold_prefixes():
            print(template())
    else:
        with hold_prefixes():
            start_slots(arguments.archs)
            if then:
                return steps.run("running a command in the Wine prefixes", then, check=False)
    return 0


if __name__ == "__main__":
    # The command's own name in its messages: scripts/wine-run, not wine.py.
    main(entry, f"wine-{sys.argv[1]}" if sys.argv[1:2] in (["run"], ["map-drive"]) else "wine")
