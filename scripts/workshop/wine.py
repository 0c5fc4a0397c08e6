"""Wine for the tests, the benchmark and the demonstration.

A folder of prefixes belongs to one user of Wine: a build tree (its wine/
folder), the benchmark or the demonstration. It holds a template and slots.
A slot is a prefix of its own with a persistent server of its own; a
server's process list is all that its programs see, so the tests that start
processes named Tarnquill.exe run side by side in different slots (CTest
gives each Wine test one: the resource "wine_slot"), and the 32-bit and
64-bit suites never see each other's. A slot is made from the template and
booted when a program first runs in it, under the slot's lock, and stamped
once its boot passed; one without the stamp is made afresh. A CTest fixture
ends the servers after the tests.

The 32-bit build's programs run in WoW64 prefixes made by the 32-bit
loader, the 64-bit build's in 64-bit-only ones made by the 64-bit loader,
which runs on every host of this kind. Some kernels refuse 32-bit code: the
32-bit loader then fails ("Exec format error"), and test.sh runs the 32-bit
suites in the emulated machine (workshop.machine).

A new prefix takes a while to make: the template of each kind is made once
per Wine version and kept in the cache. Most of a prefix (1.2 of 1.3 GB for
WoW64) is copies of Wine's own DLLs, which Wine loads from its own folders
anyway: the cache keeps the rest, a few MB, and a list of where each copy
comes from. Where Wine's files are read-only (the emulated machine, a user's
own account), a template links to them; where this run could write into
them (root), it holds copies, so that no Windows program writes into Wine.

Every Wine process the workshop starts runs with the kernel's address-space
randomization off (setarch -R), and so does all it starts: Debian's Wine has
no preloader to reserve the address ranges a Windows process needs, and
with randomization about one Wine process in ten thousand ended in its
loader before its program began, saying nothing.

  wine-run [--prefixes DIR] [--slot N|ctest] [--drive X:=DIR] x86|x64 PROGRAM [ARGUMENT...]
  python -m workshop.wine template DIR x86|x64   the template of the folder of prefixes DIR
  python -m workshop.wine end DIR                              ends the servers of its slots
  python -m workshop.wine slots-file FILE                      CTest's resource file: the slots this host can run
"""

import argparse
import filecmp
import glob
import json
import os
import re
import shutil
import sys
import tempfile

from workshop import commands, files, settings
from workshop.commands import StepFailed, say

LOADERS = {"x86": "/usr/lib/wine/wine", "x64": "/usr/lib/wine/wine64"}
KINDS = {"x86": "wow64", "x64": "win64"}
# Goes up when the template is set up or kept differently.
TEMPLATE_FORMAT = 5
# How long a slot's server outlives its last program: any pause between two
# tests, and not long after a run that was killed.
SERVER_LINGER = 900
# How long a new prefix's set-up may take. Wine's first process in a new
# prefix waits five minutes at most for it, then fails ("could not load
# kernel32.dll, status c0000135") while the set-up goes on; a WoW64 set-up
# took over 300 s in the emulated machine beside a busy host.
SETUP_LIMIT = 1800
SERVER_END_LIMIT = 60
# What one slot needs of the host's memory: its server and services, and a
# test's programs (measured: about 120 MB idle, 250 MB in the longest suite).
SLOT_MEMORY = 400 << 20
# The list of the template's copies of Wine's own files: [path in the
# prefix, Wine's file, its size].
OWN_FILES = ".wine-own-files"
# Wine gives each new process its time zone by walking the registry's zones
# until one matches the Unix zone's rules: for UTC, a third of the server
# requests of a process's start. No test program reads the local time: they
# run in the first zone (Afghanistan, +04:30, no daylight saving time).
FIRST_ZONE = "<+0430>-04:30"


# --- This host's Wine -----------------------------------------------------------

def wine32_runs():
    """Whether 32-bit Windows programs run here: Wine's 32-bit loader
    starts, and RELAUNCHER_HIDE_WINE32 does not play a host where it does not."""
    if settings.HIDE_WINE32 or not os.access(LOADERS["x86"], os.X_OK):
        return False
    try:
        return commands.run("starting Wine's 32-bit loader", [LOADERS["x86"], "--version"], check=False) == 0
    except StepFailed:
        return False


def missing_reason():
    """Why 32-bit programs do not run here, for the workshop's messages."""
    if settings.HIDE_WINE32:
        return "RELAUNCHER_HIDE_WINE32 hides Wine's 32-bit loader"
    if os.access(LOADERS["x86"], os.X_OK):
        return f"the kernel refuses 32-bit code: {LOADERS['x86']} does not start"
    return "Wine's 32-bit loader is not installed (package wine32:i386)"


def environment(prefix, arch, **changes):
    return settings.environment(**{"WINEPREFIX": prefix, "WINEARCH": "win64", "WINEDEBUG": settings.WINEDEBUG,
                                   "WINEDLLOVERRIDES": settings.WINEDLLOVERRIDES,
                                   "WINELOADER": LOADERS["x64"] if KINDS[arch] == "win64" else None, **changes})


def fixed_addresses(command):
    return ["setarch", "-R", *command]


def wine_command(step, arch, command, prefix, log=None, **options):
    """Runs a Wine command in a prefix, its output in LOG (a file, never a
    pipe: the services it starts outlive it); its exit code."""
    return commands.run(step, fixed_addresses(command), env=environment(prefix, arch, WINEDEBUG="-all"),
                        log=log or os.devnull, check=False, **options)


def template_key(arch):
    """What a template is made of: this Wine, its kind, and how the workshop
    sets it up and keeps it."""
    step = "finding Wine"
    if not os.access(LOADERS["x64"], os.X_OK) or not shutil.which("wineserver"):
        raise StepFailed(step, "Wine is not installed: run scripts/setup.sh")
    if arch == "x86" and not wine32_runs():
        raise StepFailed(step, f"32-bit Windows programs cannot run here ({missing_reason()}); scripts/test.sh "
                         "runs their suites in the emulated machine")
    version = re.sub(r"[^A-Za-z0-9.]", "-", commands.output(step, [LOADERS["x64"], "--version"]).strip())
    return f"{KINDS[arch]}-{version}-setup{TEMPLATE_FORMAT}"


# --- Wine's own files -----------------------------------------------------------

def own_dirs():
    return [d for d in sorted(glob.glob("/usr/lib/*/wine/*-windows")) + ["/usr/share/wine"] if os.path.isdir(d)]


def own_files_writable():
    return any(os.access(d, os.W_OK) for d in own_dirs())


def copies_of_own_files(folder):
    """[path in FOLDER, Wine's file, size] of each file of FOLDER with the
    name, size and bytes of one of Wine's own, compared in one process."""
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
            if not os.path.islink(path) and os.path.isfile(path):
                size = os.path.getsize(path)
                match = next((c for c in own.get((name, size), []) if filecmp.cmp(c, path, shallow=False)), None)
                if match:
                    found.append([os.path.relpath(path, folder), match, size])
    return found


def read_own_files(folder):
    with open(os.path.join(folder, OWN_FILES), encoding="utf-8") as f:
        return json.load(f)


def place_own_file(wine_file, path, linked):
    """A link to one of Wine's files where they are read-only, else a copy;
    never a hard link, which a program writing in place would write through."""
    if linked:
        os.symlink(wine_file, path)
    else:
        shutil.copy2(wine_file, path)


# --- Servers --------------------------------------------------------------------

def server_pid(prefix):
    """The process of the prefix's own server, which works in a folder named
    after the prefix's device and inode (/tmp/.wine-UID/server-DEV-INODE);
    None when none runs."""
    try:
        status = os.stat(prefix)
    except FileNotFoundError:
        return None
    folder = f"/server-{status.st_dev:x}-{status.st_ino:x}"
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{entry}/cwd").endswith(folder) and \
                    os.path.basename(os.readlink(f"/proc/{entry}/exe")).startswith("wineserver"):
                return int(entry)
        except OSError:
            continue
    return None


def end_server(step, prefix, arch="x64"):
    """Ends the prefix's server, if one runs, and with it its programs."""
    pid = server_pid(prefix)
    if pid is not None:
        wine_command(step, arch, ["wineserver", "-k"], prefix)
        if not commands.wait_until(lambda: server_pid(prefix) != pid, SERVER_END_LIMIT):
            raise StepFailed(step, f"the server of {prefix} (process {pid}) did not end within {SERVER_END_LIMIT} s")


def end_servers(prefixes):
    """Ends the servers of every slot in PREFIXES; only theirs."""
    failures = []
    for path in sorted(glob.glob(os.path.join(glob.escape(prefixes), "slot-*[0-9]"))):
        try:
            end_server("ending the Wine servers", path)
        except StepFailed as failure:
            failures.append(failure)
    for failure in failures[:-1]:
        say(str(failure))
    if failures:
        raise failures[-1]


# --- The template ---------------------------------------------------------------

def template(prefixes, arch):
    """The prefix of ARCH's kind that the slots of PREFIXES are copied from,
    made once per Wine version and kept in the user's cache folder; returns it."""
    key = template_key(arch)
    # The cache keeps one entry for both ways of placing Wine's own files.
    made = f"{key}-{'copied' if own_files_writable() else 'linked'}"
    final, stamp = os.path.join(prefixes, "template"), os.path.join(prefixes, "template.version")
    if files.read_text(stamp) == made and os.path.isdir(final):
        return final
    with files.lock(prefixes, "makes the template of these prefixes", ".template.lock"):
        if files.read_text(stamp) == made and os.path.isdir(final):
            return final
        # Another Wine, or another set-up, made these: none of them fits any more.
        end_servers(prefixes)
        for old in glob.glob(os.path.join(glob.escape(prefixes), "*")) + \
                glob.glob(os.path.join(glob.escape(prefixes), ".*.partial.*")):
            files.remove(old)
        cache = settings.cache("wine-prefixes")
        kept = os.path.join(cache, f"{key}.tar")
        # Two runs that need the same template make it once; the other waits.
        with files.lock(cache, f"makes the Wine prefix template for {prefixes}", template_lock(KINDS[arch])):
            for old in glob.glob(os.path.join(glob.escape(cache), f"{KINDS[arch]}-*")) + \
                    glob.glob(os.path.join(glob.escape(cache), f".{KINDS[arch]}-*.partial.*")):
                if old != kept:
                    files.remove(old)
            with files.in_place(final, stamp, made) as partial:
                if not (os.path.isfile(kept) and restore_template(kept, partial)):
                    make_template(arch, partial, final + ".boot.log", kept)
    return final


def template_lock(kind):
    """The cache's lock of the templates of one kind: a run of the other
    kind never waits for it."""
    return f".{kind}.lock"


def make_template(arch, folder, log, kept):
    step = "making the Wine prefix template"
    say(f"making the Wine prefix template of {KINDS[arch]} kind in {os.path.dirname(folder)} (once per Wine version)")
    boot_template(arch, folder, log)
    try:
        own = copies_of_own_files(folder)
        if not own_files_writable():
            for relative, wine_file, _ in own:
                os.unlink(os.path.join(folder, relative))
                place_own_file(wine_file, os.path.join(folder, relative), True)
        with open(os.path.join(folder, OWN_FILES), "w", encoding="utf-8") as f:
            json.dump(own, f, indent=0)
    except OSError as error:
        raise StepFailed(step, f"cannot list Wine's own files in the template: {error}") from None
    keep_template(folder, kept)


def boot_template(arch, folder, log):
    """A new prefix in FOLDER, made by a server of its own, which has ended
    (and written the registry) when this returns. Where the set-up outlasts
    Wine's wait for it, the first 'wineboot -i' fails while the set-up goes
    on: this waits for the set-up to end and boots the prefix once more, as
    it is (starting afresh threw the set-up away and met the same wait)."""
    step = "making the Wine prefix template"
    os.makedirs(folder)
    boot = [LOADERS[arch], "wineboot", "-i"]

    def fail(what):
        end_server(step, folder)
        raise StepFailed(step, f"{what} (its output: {log})", "".join(files.read_text(log, "").splitlines(True)[-5:]))
    if wine_command(step, arch, boot, folder, log) != 0:
        say(f"'wineboot -i' ended before the set-up of the prefix {folder}: waiting for the set-up to end")
        try:
            wine_command(step, arch, ["wineserver", "-w"], folder, limit=SETUP_LIMIT)
        except commands.TimedOut:
            fail(f"the set-up of the prefix {folder} did not end within {SETUP_LIMIT} s")
        if wine_command(step, arch, boot, folder, log) != 0:
            fail(f"'wineboot -i' failed making the prefix {folder}, also once its set-up had ended")
    # Wine's HID bus asks SDL for game controllers every few milliseconds for
    # as long as a prefix runs: a load on every test, for devices no test uses.
    if wine_command(step, arch, [LOADERS[arch], "reg", "add", r"HKLM\System\CurrentControlSet\Services\winebus",
                                 "/v", "Enable SDL", "/t", "REG_DWORD", "/d", "0", "/f"], folder, log) != 0:
        fail(f"'reg add' failed in the new prefix {folder}")
    pid = server_pid(folder)
    if wine_command(step, arch, ["wineserver", "-w"], folder) != 0 or \
            pid and not commands.wait_until(lambda: server_pid(folder) != pid, SERVER_END_LIMIT):
        raise StepFailed(step, f"the server of {folder} did not end")


def keep_template(folder, kept):
    """Keeps what of the template is not a copy of Wine's own files (and the
    list of those) in the cache file KEPT."""
    own = {entry[0] for entry in read_own_files(folder)}
    listed = []
    for parent, dirs, names in os.walk(folder):
        dirs.sort()
        listed += [p for p in (os.path.relpath(os.path.join(parent, n), folder) for n in sorted(dirs) + sorted(names))
                   if p not in own]
    with files.in_place(kept) as partial, tempfile.TemporaryFile() as listing:
        listing.write(b"".join(os.fsencode(p) + b"\0" for p in listed))
        listing.seek(0)
        commands.run(f"keeping the Wine prefix template in {kept}",
                     ["tar", "--create", "--file", partial, "--directory", folder, "--no-recursion", "--null",
                      "--verbatim-files-from", "--files-from", "-"], stdin=listing)


def restore_template(kept, folder):
    """The template in FOLDER from the cache file KEPT and Wine's own files;
    False where the kept one cannot be read or no longer fits Wine's files."""
    os.makedirs(folder)
    if commands.run("restoring the Wine prefix template", ["tar", "--extract", "--file", kept, "--directory", folder],
                    check=False) != 0:
        say(f"cannot read the kept prefix template {kept}: making it afresh")
        return False
    try:
        own = read_own_files(folder)
    except (OSError, ValueError) as error:
        say(f"the kept prefix template {kept} lists no files of Wine's ({error}): making it afresh")
        return False
    changed = [w for _, w, size in own if not os.path.isfile(w) or os.path.getsize(w) != size]
    if changed:
        say(f"the kept prefix template {kept} does not fit Wine's files ({changed[0]} has changed): making it afresh")
        return False
    try:
        for relative, wine_file, _ in own:
            place_own_file(wine_file, os.path.join(folder, relative), not own_files_writable())
    except OSError as error:
        raise StepFailed("restoring the Wine prefix template", f"cannot place Wine's own files: {error}") from None
    return True


# --- The slots ------------------------------------------------------------------

def slot(prefixes, arch, number, drive=None):
    """The prefix of slot NUMBER of PREFIXES, made from the template where
    it is not, its server running and its services started; with DRIVE,
    (X:, FOLDER), that drive letter maps to FOLDER/slot-NUMBER, so that
    tests in different slots never meet on it."""
    path = os.path.join(prefixes, f"slot-{number}")
    made_from = files.read_text(os.path.join(prefixes, "template.version"))
    if not (made_from and files.read_text(path + ".booted") == made_from and server_pid(path)):
        with files.lock(prefixes, f"starts slot {number}", f".slot-{number}.lock"):
            start_slot(prefixes, arch, path)
    if drive:
        map_drive(path, *drive)
    return path


def start_slot(prefixes, arch, path):
    step = f"booting the Wine prefix {path}"
    template(prefixes, arch)
    made_from = files.read_text(os.path.join(prefixes, "template.version"))
    if server_pid(path) and files.read_text(path + ".booted") == made_from:
        return
    for left in glob.glob(os.path.join(glob.escape(prefixes), f".slot-{os.path.basename(path)[5:]}.partial.*")):
        files.remove(left)   # of a run that was killed: this one holds the slot
    if files.read_text(path + ".booted") != made_from:
        end_server(step, path, arch)
        files.remove(path + ".booted")
        files.remove(path)
        with files.in_place(path) as partial:
            try:
                copy_template(os.path.join(prefixes, "template"), partial)
            except OSError as error:
                raise StepFailed(f"making the Wine prefix {path}", f"cannot copy the template: {error}") from None
    # A plain wineboot starts the services: "wineboot -i" under a persistent
    # server would leave a second service manager behind, which starts
    # Wine's drivers anew every few seconds.
    log = path + ".boot.log"
    files.remove(log)
    for _ in range(2):
        if wine_command(step, arch, ["wineserver", f"-p{SERVER_LINGER}"], path) != 0 and not server_pid(path):
            raise StepFailed(step, f"wineserver -p{SERVER_LINGER} failed and no server runs for it")
        if boot_slot(step, arch, path, log) == 0:
            files.write_text(path + ".booted", made_from)
            return
    files.remove(path + ".booted")
    raise StepFailed(step, f"'wineboot' failed twice (its output: {log})", files.read_text(log, "")[-500:])


def boot_slot(step, arch, path, log):
    return wine_command(step, arch, [LOADERS[arch], "wineboot"], path, log)


def copy_template(source, target):
    """A slot: Wine's own files hard-linked to the template's (they are only
    read, and are links or copies of Wine's), the rest copied, so that
    nothing a slot writes reaches the template or another slot."""
    own = {entry[0] for entry in read_own_files(source)}
    shutil.copytree(source, target, symlinks=True, copy_function=lambda path, to: (
        os.link if os.path.relpath(path, source) in own else shutil.copy2)(path, to))


def map_drive(path, drive, folder):
    """Drive DRIVE of the prefix PATH is FOLDER/slot-N, as Wine maps drives:
    a link in dosdevices."""
    letter = drive.rstrip(":").lower()
    if not re.fullmatch(r"[a-z]", letter):
        raise StepFailed("mapping a drive", f"'{drive}' is not a drive letter")
    target = os.path.abspath(os.path.join(folder, os.path.basename(path)))
    link = os.path.join(path, "dosdevices", f"{letter}:")
    if os.path.islink(link) and os.readlink(link) == target:
        return
    os.makedirs(target, exist_ok=True)
    files.remove(link + ".new")
    os.symlink(target, link + ".new")
    os.replace(link + ".new", link)


def slots_here():
    """How many slots a build's tests may use at once here: one per
    processor this run may use, as many as the memory holds."""
    return max(1, min(settings.width(), settings.memory() // SLOT_MEMORY))


def write_slots_file(path, count=None):
    """CTest's resource file with COUNT slots (slots_here() unless given)."""
    slots = [{"id": str(n), "slots": 1} for n in range(1, (count or slots_here()) + 1)]
    files.write_text(path, json.dumps({"version": {"major": 1, "minor": 0}, "local": [{"wine_slot": slots}]}) + "\n")


# --- Running a program ----------------------------------------------------------

def run_program(prefixes, slot_given, drive, arch, argv):
    """Runs a Windows program in its slot, in place of this process. The
    slot "ctest" is the one CTest gave the test (its resource "wine_slot")."""
    if slot_given == "ctest":
        found = re.fullmatch(r"id:(\d+),slots:1", settings.CTEST_SLOT)
        if not found:
            raise StepFailed("choosing the Wine slot", "CTest gave this test no Wine slot: run the tests with "
                             "the tree's test preset (ctest --preset NAME) or scripts/test.sh")
        slot_given = found.group(1)
    path = slot(os.path.abspath(prefixes), arch, int(slot_given), drive)
    command = fixed_addresses([LOADERS[arch], *argv])
    os.execvpe(command[0], command, environment(path, arch, TZ=FIRST_ZONE))


def entry(argv):
    parser = argparse.ArgumentParser(prog="python -m workshop.wine", description="Wine's prefixes for the tests, "
                                     "the benchmark and the demonstration.")
    verbs = parser.add_subparsers(dest="verb", required=True)
    running = verbs.add_parser("run", help="runs a Windows program in a slot (scripts/wine-run)")
    running.add_argument("--prefixes", default=os.path.join(settings.BUILD, "wine"))
    running.add_argument("--slot", default="1", help="a number, or 'ctest': the slot CTest gave the test")
    running.add_argument("--drive", type=lambda text: tuple(text.split("=", 1)), metavar="X:=FOLDER")
    running.add_argument("arch", choices=LOADERS)
    running.add_argument("program", nargs=argparse.REMAINDER, metavar="PROGRAM [ARGUMENT...]")
    making = verbs.add_parser("template", help="makes the template of a folder of prefixes")
    making.add_argument("prefixes")
    making.add_argument("arch", choices=LOADERS)
    verbs.add_parser("end", help="ends the servers of a folder's slots").add_argument("prefixes")
    verbs.add_parser("slots-file", help="writes CTest's resource file of the slots this host can run") \
        .add_argument("file")
    given = parser.parse_args(argv)
    if given.verb == "run":
        if not given.program:
            parser.error("run: no program")
        run_program(given.prefixes, given.slot, given.drive, given.arch, given.program)
    elif given.verb == "template":
        print(template(os.path.abspath(given.prefixes), given.arch))
    elif given.verb == "end":
        end_servers(os.path.abspath(given.prefixes))
    else:
        write_slots_file(given.file)
    return 0


if __name__ == "__main__":
    commands.main(entry, "wine-run" if sys.argv[1:2] == ["run"] else "wine")
