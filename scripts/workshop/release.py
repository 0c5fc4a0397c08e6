"""Sets up, builds the programs and writes the release under dist/ (or the
folder given):
  scripts/release.sh [FOLDER]

  Relauncher-<version>-windows.zip   every file of scripts/release-layout.txt:
                                     x86/ and x64/ (Relauncher.exe and the
                                     companion RelauncherCheck.exe), the
                                     header, the CMake package, the guide,
                                     the licence, the third-party notices and
                                     the bill of materials
  the same files but the guide and   so that the folder itself serves as the
  the licence                        CMake package too
  Relauncher-<version>-source.tar.gz the source that made it
                                     (workshop/source_archive.py)
  SHA256SUMS                         for the zip and every file beside it (sha256sum -c)

Signed with the packager's certificate when RELAUNCHER_SIGN_PKCS12 and
RELAUNCHER_SIGN_PASSWORD_FILE are set (workshop/signing.py); each signed
program is verified before it goes in. Else unsigned, and it says so.

Two runs from the same source (and the same certificate) give byte-identical
files wherever they run: the programs build reproducibly, the signing time is
fixed, and the zip has a fixed entry order, fixed entry times
(SOURCE_DATE_EPOCH, else the last commit's date), fixed modes and no owner or
host data.

The notices and the bill of materials are made from the programs' link maps
(scripts/review/bill_of_materials.py); a piece of the link whose licence
cannot be read stops the release, and so does a program that lost one of
its protections (scripts/review/protections.py).

The inputs are checked before anything is set up or built, and the release
is made in a folder of its own: bad input, or a failure on the way, leaves
the folder given as it was. A complete new release takes its place in one
step (workshop.replace_folder); where only the removal of the one before
fails, the new one is in place and the run says so, with exit code 3.
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from workshop import layout, presets, replace_folder, signing, source_archive, steps
from workshop.steps import ROOT, main, output, run, say

PYTHON = "/usr/bin/python3"
REVIEW = os.path.join(ROOT, "scripts", "review")
UNSIGNED = "unsigned (set RELAUNCHER_SIGN_PKCS12 and RELAUNCHER_SIGN_PASSWORD_FILE to sign)"
# replace_folder's exit code for the same case.
OLD_LEFT = 3


class Refused(Exception):
    """What stops the release, in one line for the user."""


def replace_folder_module():
    return replace_folder


def source_date_epoch():
    given = os.environ.get("SOURCE_DATE_EPOCH")
    if given:
        if not re.fullmatch(r"\d+", given):
            raise Refused(f"SOURCE_DATE_EPOCH is not a number of seconds: {given}")
        return int(given)
    try:
        last = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
    except FileNotFoundError:
        # Checked before the set-up, which would install git.
        raise Refused("git is not installed to read the last commit's time (apt-get install git), or set "
                      "SOURCE_DATE_EPOCH to the time the files should carry") from None
    except OSError:
        last = None
    if not last or last.returncode != 0 or not last.stdout.strip().isdigit():
        raise Refused("not a git checkout: set SOURCE_DATE_EPOCH to the time the files should carry")
    return int(last.stdout.strip())


def with_crlf(data):
    """Text for Windows readers: CR before every line end, and after a last
    line that has none."""
    lines = data.split(b"\n")
    return b"\r\n".join(lines) + (b"\r" if lines[-1] else b"")


def review(script, *arguments, show_output=True):
    """Runs one of the review's scripts: its error output on ours, a failure
    stops the release."""
    try:
        done = subprocess.run([PYTHON, os.path.join(REVIEW, script), *map(str, arguments)], stdin=subprocess.DEVNULL,
                              stdout=None if show_output else subprocess.DEVNULL)
    except OSError as error:
        raise Refused(f"{script} cannot start: {error.strerror}") from None
    if done.returncode != 0:
        raise Refused(f"{script} failed: see above")


def stage(entries, folder, signer, epoch):
    """Puts every entry of the zip in FOLDER, as the zip holds it."""
    for e in entries:
        path = os.path.join(folder, e.name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if e.kind == "program" and signer:
            signer.sign(layout.built_file(e), path, epoch)
        elif e.kind in ("program", "built"):
            shutil.copyfile(layout.built_file(e), path)
        elif e.kind == "source":
            shutil.copyfile(os.path.join(ROOT, e.source[0]), path)
        elif e.kind == "text":
            with open(os.path.join(ROOT, e.source[0]), "rb") as f:
                text = f.read()
            with open(path, "wb") as f:
                f.write(with_crlf(text))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def write_release(out, staged, entries, version, epoch):
    """The zip, the files beside it, the source archive and the checksums,
    in OUT."""
    names = [e.name for e in entries]
    for name in names:
        os.chmod(os.path.join(staged, name), 0o644)
        os.utime(os.path.join(staged, name), (epoch, epoch))
    zip_name, source_name = layout.zip_name(version), layout.source_archive_name(version)
    # -X: no owner ids or extra times; -D: no directory entries; UTC: zip
    # stores local times.
    run("zipping the release", ["zip", "-X", "-D", "-q", "-9", os.path.join(out, zip_name), *names],
        cwd=staged, env={**os.environ, "TZ": "UTC"}, quiet=True)
    beside = [e.name for e in layout.beside(entries)]
    for name in beside:
        os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
        shutil.copy2(os.path.join(staged, name), os.path.join(out, name))
    try:
        source_archive.write(ROOT, version, epoch, os.path.join(out, source_name))
    except (OSError, source_archive.SourceError) as error:
        raise Refused(f"the source archive failed: {error}") from None
    with open(os.path.join(out, layout.SUMS), "w", encoding="utf-8") as f:
        for name in (zip_name, source_name, *beside):
            f.write(f"{sha256(os.path.join(out, name))}  {name}\n")
    return zip_name, source_name


def put_in_place(new, dist):
    """Puts the folder NEW in place of DIST in one step; True when the one
    before could not be removed (it is then left at NEW)."""
    replace = replace_folder_module()
    try:
        replace.replace_folder(new, dist)
    except replace.OldFolderLeft as left:
        say(f"the release is in place in {dist}; the one before it could not be removed: it is left at {new}"
            f" ({left.__cause__})")
        return True
    except OSError as error:
        raise Refused(f"cannot put the release in {dist}: {error}") from None
    return False


def make(dist, work):
    # The inputs, before anything is set up or built.
    epoch = source_date_epoch()
    signer = signing.Signer(os.path.join(work, "signing"), *signing.settings()) if signing.requested() else None
    note = f"signed by {signer.subject}" if signer else UNSIGNED
    parent = os.path.dirname(dist)
    try:
        os.makedirs(parent, exist_ok=True)
    except OSError:
        pass
    if not (os.path.isdir(parent) and os.access(parent, os.W_OK)):
        raise Refused(f"cannot write the release into {parent}")

    run("setting up", [os.path.join(ROOT, "scripts", "setup.sh"), "release"])
    for preset, targets in layout.targets(layout.read("")).items():
        presets.build(preset, targets, quiet=True)
    version = layout.version()
    entries = layout.read(version)

    staged, out = os.path.join(work, "stage"), os.path.join(work, "out")
    stage(entries, staged, signer, epoch)
    # What the programs are made of, from the link that made them; then the
    # protections Windows scanners read, checked on the files that ship.
    build = layout.BUILD
    review("protections.py", staged, build, show_output=False)
    review("bill_of_materials.py", "notices", os.path.join(staged, layout.named(entries, "notices")), version, build)
    # The bill of materials lists every file of the zip but itself.
    review("bill_of_materials.py", "sbom", os.path.join(staged, layout.named(entries, "sbom")), staged, version,
           epoch, build)
    os.makedirs(out)
    zip_name, source_name = write_release(out, staged, entries, version, epoch)

    # Beside the folder given, so that the last step is a rename on one file
    # system: an exchange where a release is there already, which then goes.
    partial = tempfile.mkdtemp(prefix=os.path.basename(dist) + ".partial.", dir=parent)
    try:
        shutil.copytree(out, partial, dirs_exist_ok=True)
        os.chmod(partial, 0o755)
        old_left = put_in_place(partial, dist)
    except BaseException:
        steps.remove(partial)
        raise
    if not old_left:
        steps.remove(partial)

    print(f"release {version}, {note}:", flush=True)
    print(output("listing the release", ["ls", "-l", "--time-style=+", zip_name, source_name], cwd=dist), end="")
    with open(os.path.join(dist, layout.SUMS), encoding="utf-8") as f:
        print(f.read(), end="", flush=True)
    return OLD_LEFT if old_left else 0


def entry(argv):
    steps.name = "release"
    if len(argv) > 1:
        print("usage: scripts/release.sh [FOLDER]", file=sys.stderr)
        return 64
    dist = os.path.realpath(argv[0] if argv else os.path.join(ROOT, "dist"))
    # A run stopped by a signal still removes what it made.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    work = tempfile.mkdtemp(prefix="relauncher-release.")
    try:
        return make(dist, work)
    except (Refused, signing.SigningError, layout.LayoutError, OSError) as refused:
        say(str(refused))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(entry)
