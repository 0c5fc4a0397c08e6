"""The set-up: installs what the project builds and tests with from Debian's
packages, fetches the emulated machine's two packages, and records what it
installed and fetched. The test run, the demonstration and the benchmark
read the record, check that the set-up was done, and fetch nothing, whatever
apt offers later; the release runs the release's set-up itself.

  scripts/setup.sh [release]

Without an argument, everything the builds and tests need; with "release",
only what making the release needs (the compilers and the review's tools,
without recommendations), for scripts/release.sh. Where Wine's 32-bit
loader does not start (the kernel refuses 32-bit code, or
RELAUNCHER_HIDE_WINE32=1), also QEMU for the emulated machine. Quick and
quiet when everything is there already.

The record (relauncher/set-up.json in the user's cache folder) names what
was set up, each package's installed version, and the machine's packages
with their versions, files and SHA-256, from which the machine is made.
"""

import argparse
import json
import os
import re
import shutil
import tempfile

from workshop import commands, files, settings, wine
from workshop.commands import StepFailed, output, say

# The release: the Windows builds (whose configuration also names the test
# programs, hence GoogleTest's source), signing, the zip, and its review,
# which Debian's own /usr/bin/python3 runs (not the first python3 on every
# PATH).
RELEASE_PACKAGES = (
    "cmake", "ninja-build", "ccache", "git",
    "g++-mingw-w64-i686", "binutils-mingw-w64-i686", "g++-mingw-w64-x86-64", "binutils-mingw-w64-x86-64",
    "googletest", "zip", "openssl", "osslsigncode",
    "python3", "python3-pefile", "python3-debian", "python3-license-expression", "python3-jsonschema", "python3-rfc3987",
    # Cache locks.
    "util-linux",
)
# The tests besides: Wine for the Windows programs, clang for the host build,
# ShellCheck for the shell files' test, diffoscope for the reproducibility test.
TEST_PACKAGES = (
    "wine", "wine32:i386", "wine64", "clang", "libclang-rt-14-dev", "procps", "unzip", "shellcheck",
    "diffoscope-minimal",
)
# The emulator, where the host needs it, without its recommendations (a GUI,
# firmware for other guests).
MACHINE_PACKAGES = ("qemu-system-x86",)
# The machine's kernel (the one linux-image-amd64 names) and busybox.
KERNEL, BUSYBOX = "linux-image-amd64", "busybox-static"
RECORD_FORMAT = 1
FETCHING = "fetching the emulated machine's packages"


def record_path():
    return settings.cache("set-up.json")


def packages_folder():
    return settings.cache("x86-machine-packages")


def read_record():
    """What the last set-up recorded, or {} where none was made."""
    try:
        with open(record_path(), encoding="utf-8") as f:
            found = json.load(f)
    except FileNotFoundError:
        return {}
    except ValueError as error:
        raise StepFailed("reading the set-up's record", f"{record_path()} cannot be read ({error}): run "
                         "scripts/setup.sh again") from None
    return found if found.get("format") == RECORD_FORMAT else {}


# --- Debian's packages ----------------------------------------------------------

def installed_versions(packages):
    """{PACKAGE: version} of those of PACKAGES (NAME or NAME:ARCH) that are
    installed, from one query: dpkg-query reads its database once. A name
    without an architecture is installed in any."""
    listing = commands.capture("asking dpkg what is installed",
                               ["dpkg-query", "-W", "-f", "${Package}:${Architecture} ${db:Status-Status} ${Version}\n",
                                *packages], check=False).stdout
    have = {}
    for line in listing.splitlines():
        words = line.split()
        if len(words) == 3 and words[1] == "installed":
            have[words[0]] = words[2]
            have.setdefault(words[0].split(":")[0], words[2])
    return {p: have[p] for p in packages if p in have}


def missing(packages):
    found = installed_versions(packages)
    return [p for p in packages if p not in found]


def run_as_root(step, command, **options):
    """Runs COMMAND as root, through sudo unless this is root. On the
    terminal's session: sudo asks for its password there."""
    commands.run(step, command if os.geteuid() == 0 else ["sudo", *command], terminal=True, **options)


def install(packages, lean):
    """Installs PACKAGES, those in LEAN without their recommendations."""
    step = "installing Debian's packages"
    say(f"installing {' '.join(packages + lean)}")
    wanted_i386 = any(p.endswith(":i386") for p in packages)
    if wanted_i386 and "i386" not in output(step, ["dpkg", "--print-foreign-architectures"]).split():
        run_as_root(step, ["dpkg", "--add-architecture", "i386"])
    run_as_root(step, ["apt-get", "update", "-qq"])
    env = settings.environment(DEBIAN_FRONTEND="noninteractive")
    if packages:
        run_as_root(step, ["apt-get", "install", "-y", "-qq", *packages], env=env)
    if lean:
        run_as_root(step, ["apt-get", "install", "-y", "-qq", "--no-install-recommends", *lean], env=env)


# --- The machine's packages -----------------------------------------------------

def candidates():
    """[(PACKAGE, VERSION, SHA-256)] of the machine's kernel and busybox that
    apt offers now: the kernel that linux-image-amd64 names, at the version
    it names, and each file's SHA-256 from apt's lists. One apt-cache run:
    each reads all the lists."""
    step = "finding the emulated machine's packages"
    shown = commands.capture(step, ["apt-cache", "show", "--no-all-versions", KERNEL, BUSYBOX], check=False)
    if shown.returncode != 0:
        raise StepFailed(step, f"Debian's packages {KERNEL} and {BUSYBOX} are not known to apt", shown.stderr)

    def stanzas(text):
        for stanza in text.split("\n\n"):
            fields = dict(re.findall(r"^(Package|Version|Depends|SHA256): (.*)$", stanza, re.M))
            if {"Package", "Version", "SHA256"} <= fields.keys():
                yield fields
    found = {fields["Package"]: fields for fields in stanzas(shown.stdout)}
    if not {KERNEL, BUSYBOX} <= found.keys():
        raise StepFailed(step, f"apt knows not both of {KERNEL} and {BUSYBOX}", shown.stdout[-500:])
    depends = found[KERNEL].get("Depends", "")
    kernel = re.search(r"(?:^|, )(linux-image-[0-9]\S*) \(= (\S+)\)", depends)
    if not kernel:
        raise StepFailed(step, f"{KERNEL} names no kernel at a version: Depends: {depends}")
    shown = commands.capture(step, ["apt-cache", "show", f"{kernel.group(1)}={kernel.group(2)}"], check=False)
    exact = list(stanzas(shown.stdout)) if shown.returncode == 0 else []
    if not exact:
        raise StepFailed(step, f"apt does not know {kernel.group(1)} {kernel.group(2)}", shown.stderr)
    return [(kernel.group(1), kernel.group(2), exact[0]["SHA256"]),
            (BUSYBOX, found[BUSYBOX]["Version"], found[BUSYBOX]["SHA256"])]


def deb_name(package, version):
    """The file apt names a package's download, the epoch's colon as %3a."""
    return f"{package}_{version.replace(':', '%3a')}_amd64.deb"


def fetch_machine_packages():
    """The machine's packages at the versions apt offers now, each fetched
    into the packages' folder unless it is there with the SHA-256 apt's
    lists give it; only those are kept. [{package, version, file, sha256}]."""
    folder = packages_folder()
    wanted = []
    with files.lock(folder, FETCHING):
        todo = []
        for package, version, digest in candidates():
            entry = {"package": package, "version": version, "file": deb_name(package, version), "sha256": digest}
            path = os.path.join(folder, entry["file"])
            if not (os.path.isfile(path) and files.sha256(path) == digest):
                todo.append(entry)
            wanted.append(entry)
        if todo:
            shown = " ".join(f"{e['package']}={e['version']}" for e in todo)
            say(f"fetching {shown} from Debian's archive")
            work = tempfile.mkdtemp(prefix=".fetching.", dir=folder)
            try:
                commands.run(FETCHING, ["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root",
                                        *(f"{e['package']}={e['version']}" for e in todo)], cwd=work)
                for e in todo:
                    path = os.path.join(work, e["file"])
                    if not os.path.isfile(path):
                        raise StepFailed(FETCHING, f"apt-get download gave no {e['file']}")
                    if files.sha256(path) != e["sha256"]:
                        raise StepFailed(FETCHING, f"{e['file']} has not the SHA-256 apt's lists give it")
                    os.replace(path, os.path.join(folder, e["file"]))
            finally:
                files.remove(work)
        names = {e["file"] for e in wanted}
        for entry in os.listdir(folder):
            if entry not in names and entry != files.LOCK_FILE:
                files.remove(os.path.join(folder, entry))
    return sorted(wanted, key=lambda e: e["package"])


# --- What the runs check --------------------------------------------------------

def require(what, machine=False):
    """Stops with what to run unless the set-up for WHAT ("tests" or
    "release"; that of the tests holds the release's) was done and its
    packages are still installed; with MACHINE, also the emulated machine's.
    Offline: it reads the record and dpkg's database, nothing else."""
    step = "checking the set-up"
    record = read_record()
    again = "run scripts/setup.sh" + (" release" if what == "release" else "")
    if not {what, "tests"} & set(record.get("done", [])):
        raise StepFailed(step, f"the set-up for the {what} has not been done here: {again}")
    gone = missing(list(record["packages"]))
    if gone:
        raise StepFailed(step, f"{' '.join(gone)} {'is' if len(gone) == 1 else 'are'} no longer installed: {again}")
    if machine and not (record.get("machine", {}).get("emulator") and shutil.which("qemu-system-x86_64")):
        raise StepFailed(step, "the emulated machine, which runs the 32-bit suites here, is not set up: "
                         "run scripts/setup.sh (or set RELAUNCHER_SKIP_X86_EMULATION=1)")
    return record


def machine_packages():
    """[(PACKAGE, VERSION, PATH, SHA-256)] of the machine's packages as the
    set-up recorded them."""
    entries = read_record().get("machine", {}).get("packages")
    if not entries:
        raise StepFailed("finding the emulated machine's packages", "the set-up has fetched none: run "
                         "scripts/setup.sh")
    return [(e["package"], e["version"], os.path.join(packages_folder(), e["file"]), e["sha256"]) for e in entries]


# --- The set-up -----------------------------------------------------------------

def set_up(what):
    """Installs and fetches what WHAT ("tests" or "release") needs, and
    records it; one set-up at a time."""
    with files.lock(settings.cache(), "sets up"):
        set_up_held(what)


def set_up_held(what):
    record = read_record()
    done = set(record.get("done", [])) | {what}
    packages = list(RELEASE_PACKAGES) + (list(TEST_PACKAGES) if "tests" in done else [])
    machine = record.get("machine", {})
    if what == "tests":
        todo = missing(packages)
        if todo:
            install(todo, [])
        # Known only once Wine is installed.
        emulator = not wine.wine32_runs()
        todo = missing(MACHINE_PACKAGES) if emulator else []
        if todo:
            install([], todo)
        # The machine's own tests run on every host, booted or not.
        machine = {"emulator": emulator or bool(machine.get("emulator")),
                   "packages": fetch_machine_packages()}
    else:
        # Without recommendations: a release needs none.
        todo = missing(packages)
        if todo:
            install([], todo)
    names = packages + (list(MACHINE_PACKAGES) if machine.get("emulator") else [])
    versions = installed_versions(names)
    gone = [p for p in names if p not in versions]
    if gone:
        raise StepFailed("installing Debian's packages", f"not installed after all: {' '.join(gone)}")
    new = {"format": RECORD_FORMAT, "done": sorted(done), "packages": versions, "machine": machine}
    if new != record:
        files.write_text(record_path(), json.dumps(new, indent=1, sort_keys=True) + "\n")


def entry(argv):
    parser = argparse.ArgumentParser(prog="setup.sh", description="Installs what the project builds and tests "
                                     "with, and records it.")
    parser.add_argument("what", nargs="?", choices=("release",),
                        help="only what making the release needs")
    set_up(parser.parse_args(argv).what or "tests")
    return 0


if __name__ == "__main__":
    commands.main(entry, "setup")
