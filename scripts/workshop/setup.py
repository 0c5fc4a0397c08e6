"""The set-up: installs from Debian's archive what the project builds and
tests with (with "release", only what the release needs, without
recommendations), fetches the emulated machine's two packages, and records
what it installed and fetched in relauncher/set-up.json of the user's cache
folder. The runs check that record and fetch nothing (CONTRIBUTING.md).

  scripts/setup.sh [release]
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
    # setarch, which starts every Wine process.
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
RECORD, PACKAGES = settings.cache("set-up.json"), settings.cache("x86-machine-packages")
FETCHING = "fetching the emulated machine's packages"


def read_record():
    """What the last set-up recorded, or {} where none was made."""
    try:
        found = json.loads(files.read_text(RECORD, "{}"))
    except ValueError as error:
        raise StepFailed("reading the set-up's record", f"{RECORD} cannot be read ({error}): run "
                         "scripts/setup.sh again") from None
    return found if found.get("format") == RECORD_FORMAT else {}


def installed_versions(packages):
    """{PACKAGE: version} of those of PACKAGES (NAME or NAME:ARCH) that are
    installed, from one query; a name without an architecture is installed
    in any."""
    listing = commands.capture("asking dpkg what is installed",
                               ["dpkg-query", "-W", "-f", "${Package}:${Architecture} ${db:Status-Status} ${Version}\n",
                                *packages], check=False).stdout
    have = {}
    for package, status, version in (line.split() for line in listing.splitlines() if len(line.split()) == 3):
        if status == "installed":
            have[package] = version
            have.setdefault(package.split(":")[0], version)
    return {p: have[p] for p in packages if p in have}


def missing(packages):
    found = installed_versions(packages)
    return [p for p in packages if p not in found]


def run_as_root(step, command, **options):
    """COMMAND as root, through sudo unless this is root, on the terminal's
    session: sudo asks for its password there."""
    commands.run(step, command if os.geteuid() == 0 else ["sudo", *command], terminal=True, **options)


def install(packages, lean):
    """Installs PACKAGES, those in LEAN without their recommendations."""
    step = "installing Debian's packages"
    say(f"installing {' '.join(packages + lean)}")
    if any(p.endswith(":i386") for p in packages) and \
            "i386" not in output(step, ["dpkg", "--print-foreign-architectures"]).split():
        run_as_root(step, ["dpkg", "--add-architecture", "i386"])
    run_as_root(step, ["apt-get", "update", "-qq"])
    env = settings.environment(DEBIAN_FRONTEND="noninteractive")
    for names, options in ((packages, []), (lean, ["--no-install-recommends"])):
        if names:
            run_as_root(step, ["apt-get", "install", "-y", "-qq", *options, *names], env=env)


def offered(step, *packages):
    """{PACKAGE: its fields} of the versions apt offers now (one apt-cache
    run: each reads all the lists)."""
    shown = commands.capture(step, ["apt-cache", "show", "--no-all-versions", *packages], check=False)
    found = {}
    for stanza in shown.stdout.split("\n\n") if shown.returncode == 0 else []:
        fields = dict(re.findall(r"^(Package|Version|Depends|SHA256): (.*)$", stanza, re.M))
        if {"Package", "Version", "SHA256"} <= fields.keys():
            found.setdefault(fields["Package"], fields)
    if not set(p.split("=")[0] for p in packages) <= found.keys():
        raise StepFailed(step, f"apt does not know all of {' '.join(packages)}", shown.stderr)
    return found


def candidates():
    """[(PACKAGE, VERSION, SHA-256)] of the machine's kernel (the one
    linux-image-amd64 names, at the version it names) and busybox that apt
    offers now, each file's SHA-256 from apt's lists."""
    step = "finding the emulated machine's packages"
    found = offered(step, KERNEL, BUSYBOX)
    depends = found[KERNEL].get("Depends", "")
    kernel = re.search(r"(?:^|, )(linux-image-[0-9]\S*) \(= (\S+)\)", depends)
    if not kernel:
        raise StepFailed(step, f"{KERNEL} names no kernel at a version: Depends: {depends}")
    exact = offered(step, f"{kernel.group(1)}={kernel.group(2)}")[kernel.group(1)]
    return [(kernel.group(1), kernel.group(2), exact["SHA256"]),
            (BUSYBOX, found[BUSYBOX]["Version"], found[BUSYBOX]["SHA256"])]


def fetch_machine_packages():
    """The machine's packages at the versions apt offers now, each fetched
    unless it is there with the SHA-256 apt's lists give it; only those are
    kept. [{package, version, file, sha256}]."""
    wanted = [{"package": package, "version": version, "sha256": digest,
               "file": f"{package}_{version.replace(':', '%3a')}_amd64.deb"}   # as apt names it
              for package, version, digest in sorted(candidates())]
    with files.lock(PACKAGES, FETCHING), tempfile.TemporaryDirectory(prefix=".fetching.", dir=PACKAGES) as work:
        todo = [e for e in wanted if not (os.path.isfile(os.path.join(PACKAGES, e["file"]))
                                          and files.sha256(os.path.join(PACKAGES, e["file"])) == e["sha256"])]
        if todo:
            shown = [f"{e['package']}={e['version']}" for e in todo]
            say(f"fetching {' '.join(shown)} from Debian's archive")
            commands.run(FETCHING, ["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", *shown], cwd=work)
        for e in todo:
            path = os.path.join(work, e["file"])
            if not os.path.isfile(path) or files.sha256(path) != e["sha256"]:
                raise StepFailed(FETCHING, f"apt-get download gave no {e['file']} with the SHA-256 apt's lists give it")
            os.replace(path, os.path.join(PACKAGES, e["file"]))
        for entry in set(os.listdir(PACKAGES)) - {e["file"] for e in wanted} - {files.LOCK_FILE, os.path.basename(work)}:
            files.remove(os.path.join(PACKAGES, entry))
    return wanted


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
    return [(e["package"], e["version"], os.path.join(PACKAGES, e["file"]), e["sha256"]) for e in entries]


def set_up(what):
    """Installs and fetches what WHAT ("tests" or "release") needs, and
    records it; one set-up at a time."""
    with files.lock(settings.cache(), "sets up"):
        record = read_record()
        done = set(record.get("done", [])) | {what}
        packages = list(RELEASE_PACKAGES) + (list(TEST_PACKAGES) if "tests" in done else [])
        machine = record.get("machine", {})
        if what == "tests":
            if missing(packages):
                install(missing(packages), [])
            emulator = not wine.wine32_runs()   # known once Wine is installed
            if emulator and missing(MACHINE_PACKAGES):
                install([], missing(MACHINE_PACKAGES))
            # The machine's own tests run on every host, booted or not.
            machine = {"emulator": emulator or bool(machine.get("emulator")), "packages": fetch_machine_packages()}
        elif missing(packages):
            install([], missing(packages))   # a release needs no recommendations
        names = packages + (list(MACHINE_PACKAGES) if machine.get("emulator") else [])
        versions = installed_versions(names)
        if len(versions) != len(names):
            raise StepFailed("installing Debian's packages", "not installed after all: "
                             + " ".join(p for p in names if p not in versions))
        new = {"format": RECORD_FORMAT, "done": sorted(done), "packages": versions, "machine": machine}
        if new != record:
            files.write_text(RECORD, json.dumps(new, indent=1, sort_keys=True) + "\n")


def entry(argv):
    parser = argparse.ArgumentParser(prog="setup.sh", description="Installs what the project builds and tests "
                                     "with, and records it.")
    parser.add_argument("what", nargs="?", choices=("release",),
                        help="only what making the release needs")
    set_up(parser.parse_args(argv).what or "tests")
    return 0


if __name__ == "__main__":
    commands.main(entry, "setup")
