"""Wine's prefixes for the tests, the benchmark and the demonstration: a
template per folder of prefixes, and slots made from it, each with a
persistent server of its own, so that tests whose processes share a name run
side by side (docs/testing.md says how and why).

  wine-run [--prefixes DIR] [--slot N|ctest] [--drive X:=DIR] x86|x64 PROGRAM [ARGUMENT...]
  python -m workshop.wine template DIR x86|x64 | end DIR | slots-file FILE
"""

import argparse
import filecmp
import functools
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
TEMPLATE_FORMAT = 6
# A slot's server outlives its last program by any pause between two tests.
SERVER_LINGER = 900
# Wine's first process in a new prefix waits five minutes for its set-up,
# then fails while the set-up goes on; a WoW64 set-up took over 300 s in the
# emulated machine beside a busy host.
SETUP_LIMIT = 1800
SERVER_END_LIMIT = 60
# What a slot may take of the host's memory: its server and services took
# 82 MiB with one test program, a whole run 3.5 GiB over 30 slots; the rest
# is room for a test's own programs.
SLOT_MEMORY = 400 << 20
OWN_FILES = ".wine-own-files"   # [path in the prefix, Wine's file, size]
# Wine finds each process's time zone by walking the registry's zones until
# one matches: for UTC a third of a start's server requests. No test reads
# the local time: they run in the first zone (+04:30, no daylight saving).
FIRST_ZONE = "<+0430>-04:30"


def wine32_runs():
    """Whether Wine's 32-bit loader starts here (and RELAUNCHER_HIDE_WINE32 does not hide it)."""
    if settings.HIDE_WINE32 or not os.access(LOADERS["x86"], os.X_OK):
        return False
    try:
        return commands.run("starting Wine's 32-bit loader", [LOADERS["x86"], "--version"], check=False) == 0
    except StepFailed:
        return False


def missing_reason():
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
    """A Wine command's exit code; its output goes to LOG, never a pipe,
    for the services it starts outlive it."""
    return commands.run(step, fixed_addresses(command), env=environment(prefix, arch, WINEDEBUG="-all"),
                        log=log or os.devnull, check=False, **options)


def template_key(arch):
    step = "finding Wine"
    if not os.access(LOADERS["x64"], os.X_OK) or not shutil.which("wineserver"):
        raise StepFailed(step, "Wine is not installed: run scripts/setup.sh")
    if arch == "x86" and not wine32_runs():
        raise StepFailed(step, f"32-bit Windows programs cannot run here ({missing_reason()}); scripts/test.sh "
                         "runs their suites in the emulated machine")
    version = re.sub(r"[^A-Za-z0-9.]", "-", commands.output(step, [LOADERS["x64"], "--version"]).strip())
    return f"{KINDS[arch]}-{version}-setup{TEMPLATE_FORMAT}"


@functools.cache
def own_files_writable():
    return any(os.access(d, os.W_OK) for d in own_dirs())


def own_dirs():
    return [d for d in sorted(glob.glob("/usr/lib/*/wine/*-windows")) + ["/usr/share/wine"] if os.path.isdir(d)]


def copies_of_own_files(folder):
    """[path, Wine's file, size] of each file of FOLDER that is a copy of one of Wine's own."""
    own = {}
    for parent, _, names in (entry for d in own_dirs() for entry in os.walk(d)):
        for path in (os.path.join(parent, n) for n in names):
            if os.path.isfile(path) and not os.path.islink(path):
                own.setdefault((os.path.basename(path), os.path.getsize(path)), []).append(path)
    found = []
    for parent, dirs, names in os.walk(folder):
        dirs.sort()
        for path in (os.path.join(parent, n) for n in sorted(names)):
            if not os.path.islink(path) and os.path.isfile(path):
                size = os.path.getsize(path)
                found += [[os.path.relpath(path, folder), c, size] for c in own.get((os.path.basename(path), size), [])
                          if filecmp.cmp(c, path, shallow=False)][:1]
    return found


def read_own_files(folder):
    with open(os.path.join(folder, OWN_FILES), encoding="utf-8") as f:
        return json.load(f)


def place_own_file(wine_file, path):
    """A link to one of Wine's files where they are read-only, else a copy;
    never a hard link, which a program writing in place would write through."""
    (shutil.copy2 if own_files_writable() else os.symlink)(wine_file, path)


def server_pid(prefix):
    """The prefix's server, by the folder it works in (named after the prefix's device and inode), or None."""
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
    """Ends the servers of the slots of PREFIXES, and only theirs."""
    failures = []
    for path in sorted(glob.glob(os.path.join(glob.escape(prefixes), "slot-*[0-9]"))):
        try:
            end_server("ending the Wine servers", path)
        except StepFailed as failure:
            failures.append(failure)
    for failure in failures[1:]:
        say(str(failure))
    if failures:
        raise failures[0]


def template(prefixes, arch):
    """The template of PREFIXES, of ARCH's kind, made or restored from the user's cache."""
    key = template_key(arch)
    made = f"{key}-{'copied' if own_files_writable() else 'linked'}"   # one cache entry serves both
    final, stamp = os.path.join(prefixes, "template"), os.path.join(prefixes, "template.version")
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
    """The cache's lock of one kind's templates: a run of the other kind never waits for it."""
    return f".{kind}.lock"


def make_template(arch, folder, log, kept):
    say(f"making the Wine prefix template of {KINDS[arch]} kind in {os.path.dirname(folder)} (once per Wine version)")
    boot_template(arch, folder, log)
    try:
        own = copies_of_own_files(folder)
        for relative, wine_file, _ in own:
            os.unlink(os.path.join(folder, relative))
            place_own_file(wine_file, os.path.join(folder, relative))
        files.write_text(os.path.join(folder, OWN_FILES), json.dumps(own, indent=0))
    except OSError as error:
        raise StepFailed("making the Wine prefix template", f"cannot list Wine's own files in it: {error}") from None
    listed = [os.path.relpath(os.path.join(parent, n), folder) for parent, dirs, names in os.walk(folder)
              for n in sorted(dirs) + sorted(names)]
    with files.in_place(kept) as partial, tempfile.TemporaryFile() as listing:
        own_paths = {entry[0] for entry in own}
        listing.write(b"".join(os.fsencode(p) + b"\0" for p in listed if p not in own_paths))
        listing.seek(0)
        commands.run(f"keeping the Wine prefix template in {kept}",
                     ["tar", "--create", "--file", partial, "--directory", folder, "--no-recursion", "--null",
                      "--verbatim-files-from", "--files-from", "-"], stdin=listing)


def boot_template(arch, folder, log):
    """A new prefix in FOLDER, whose server has ended (and written the
    registry) when this returns. Where the set-up outlasts Wine's wait for
    it, the first 'wineboot -i' fails while the set-up goes on: the set-up is
    waited for and the prefix booted once more (starting afresh threw the
    set-up away and met the same wait)."""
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
    # Wine's HID bus asks SDL for game controllers every few milliseconds as
    # long as a prefix runs: a load on every test, for devices no test uses.
    if wine_command(step, arch, [LOADERS[arch], "reg", "add", r"HKLM\System\CurrentControlSet\Services\winebus",
                                 "/v", "Enable SDL", "/t", "REG_DWORD", "/d", "0", "/f"], folder, log) != 0:
        fail(f"'reg add' failed in the new prefix {folder}")
    # The set-up has ended, and only its services run: the server, ended,
    # writes the registry as it ends, without its linger after the last program.
    end_server(step, folder, arch)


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
            place_own_file(wine_file, os.path.join(folder, relative))
    except OSError as error:
        raise StepFailed("restoring the Wine prefix template", f"cannot place Wine's own files: {error}") from None
    return True


def slot(prefixes, arch, number, drive=None):
    """Slot NUMBER of PREFIXES, its server and services running; DRIVE (X:,
    FOLDER) maps to FOLDER/slot-NUMBER, so that slots never meet on it."""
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
    for left in glob.glob(os.path.join(glob.escape(prefixes), f".{os.path.basename(path)}.partial.*")):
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
    # server left a second service manager, which restarted Wine's drivers
    # every few seconds.
    log = path + ".boot.log"
    files.remove(log)
    for _ in range(2):
        if wine_command(step, arch, ["wineserver", f"-p{SERVER_LINGER}"], path) != 0 and not server_pid(path):
            raise StepFailed(step, f"wineserver -p{SERVER_LINGER} failed and no server runs for it")
        if boot_slot(step, arch, path, log) == 0:
            files.write_text(path + ".booted", made_from)
            return
    raise StepFailed(step, f"'wineboot' failed twice (its output: {log})", files.read_text(log, "")[-500:])


def boot_slot(step, arch, path, log):
    return wine_command(step, arch, [LOADERS[arch], "wineboot"], path, log)


def copy_template(source, target):
    """A slot: Wine's own files hard-linked to the template's (only read,
    and links or copies of Wine's), the rest copied, so that what a slot
    writes reaches neither the template nor another slot."""
    own = {entry[0] for entry in read_own_files(source)}
    shutil.copytree(source, target, symlinks=True, copy_function=lambda path, to: (
        os.link if os.path.relpath(path, source) in own else shutil.copy2)(path, to))


def map_drive(path, drive, folder):
    """Drive DRIVE of the prefix PATH is FOLDER/slot-N: a link in dosdevices."""
    letter = drive.rstrip(":").lower()
    if not re.fullmatch(r"[a-z]", letter):
        raise StepFailed("mapping a drive", f"'{drive}' is not a drive letter")
    target = os.path.abspath(os.path.join(folder, os.path.basename(path)))
    link = os.path.join(path, "dosdevices", f"{letter}:")
    if not (os.path.islink(link) and os.readlink(link) == target):
        os.makedirs(target, exist_ok=True)
        files.remove(link + ".new")
        os.symlink(target, link + ".new")
        os.replace(link + ".new", link)


def slots_here():
    """A tree's slots: one per processor the run may use, as many as the memory holds."""
    return max(1, min(settings.width(), settings.memory() // SLOT_MEMORY))


def write_slots_file(path, count=None):
    """CTest's resource file with COUNT slots (slots_here() unless given)."""
    slots = [{"id": str(n), "slots": 1} for n in range(1, (count or slots_here()) + 1)]
    files.write_text(path, json.dumps({"version": {"major": 1, "minor": 0}, "local": [{"wine_slot": slots}]}) + "\n")


def run_program(prefixes, slot_given, drive, arch, argv):
    """Runs a Windows program in its slot ("ctest": the one CTest gave the test), in place of this process."""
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
    parser = argparse.ArgumentParser(prog="python -m workshop.wine", description="Wine's prefixes.")
    verbs = parser.add_subparsers(dest="verb", required=True)
    running = verbs.add_parser("run", help="runs a Windows program in a slot (scripts/wine-run)")
    running.add_argument("--prefixes", default=os.path.join(settings.BUILD, "wine"))
    running.add_argument("--slot", default="1", help="a number, or 'ctest': the slot CTest gave the test")
    running.add_argument("--drive", type=lambda text: tuple(text.split("=", 1)), metavar="X:=FOLDER")
    running.add_argument("arch", choices=LOADERS)
    running.add_argument("program", nargs=argparse.REMAINDER, metavar="PROGRAM [ARGUMENT...]")
    making = verbs.add_parser("template")
    making.add_argument("prefixes")
    making.add_argument("arch", choices=LOADERS)
    verbs.add_parser("end").add_argument("prefixes")
    verbs.add_parser("slots-file").add_argument("file")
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
