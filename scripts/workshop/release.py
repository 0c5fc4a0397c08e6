"""The release: sets up, builds both Windows trees (--from-built-trees takes
them as built, as the tests' fixture does) and writes into dist/, or FOLDER:

  Relauncher-<version>-windows.zip    what the trees install (cmake --install), the
                                      programs signed where asked, the notices and
                                      the bill of materials the review makes
  the same files but the guide and    so that the folder serves as the CMake
  its reference                       package too
  Relauncher-<version>-source.tar.gz  the files git tracks (workshop.source_archive)
  SHA256SUMS                          of the zip and every file beside it

The same source and certificate give the same bytes: fixed entry order, times
(SOURCE_DATE_EPOCH, else the last commit's), modes and signing time, no owner
or host. Uncommitted changes stop it, named, unless
RELAUNCHER_RELEASE_UNCOMMITTED=1 (the bill and the last line then say so);
NEWS.md must have the version's section and no "Unreleased" entries. The
inputs, the set-up and the certificate are checked before anything is built,
and a failure leaves FOLDER as it was.

  scripts/release.sh [--from-built-trees] [FOLDER]
"""

import argparse
import contextlib
import os
import re
import shutil
import tempfile

from review import bill_of_materials, protections
from review.bill_of_materials import ReviewError
from workshop import commands, files, settings, setup, signing, source_archive, trees
from workshop.commands import StepFailed

ZIP, SOURCE = "Relauncher-{}-windows.zip", "Relauncher-{}-source.tar.gz"
NOTICES, BILL, SUMS = "THIRD-PARTY-NOTICES.txt", "Relauncher-{}.cdx.json", "SHA256SUMS"
PROGRAMS = ("Relauncher", "RelauncherCheck")
# The guide and its reference, for Windows readers: in the zip only.
GUIDE = ("README.txt", "REFERENCE.txt")
UNSIGNED = "unsigned (set RELAUNCHER_SIGN_PKCS12 and RELAUNCHER_SIGN_PASSWORD_FILE to sign)"
UNCOMMITTED_NOTE = "made from a tree with changes that no commit holds"
INPUTS = "checking the release's inputs"


def version():
    text = files.read_text(os.path.join(trees.tree("windows64"), "version.txt"))
    if text is None:
        raise StepFailed(INPUTS, "build/windows64 is not configured: run scripts/release.sh")
    return text.strip()


def source_date_epoch():
    if settings.SOURCE_DATE_EPOCH:
        if not settings.SOURCE_DATE_EPOCH.isdigit():
            raise StepFailed(INPUTS, f"SOURCE_DATE_EPOCH is not a number of seconds: {settings.SOURCE_DATE_EPOCH}")
        return int(settings.SOURCE_DATE_EPOCH)
    if not source_archive.is_checkout(settings.ROOT):
        raise StepFailed(INPUTS, "not a git checkout: set SOURCE_DATE_EPOCH to the time the files should carry")
    if not shutil.which("git"):
        raise StepFailed(INPUTS, "git is not installed to read the last commit's time (apt-get install git), or set "
                         "SOURCE_DATE_EPOCH to the time the files should carry")
    last = source_archive.run_git(settings.ROOT, "log", "-1", "--format=%ct").strip()
    if not last.isdigit():
        raise StepFailed(INPUTS, f"git gives no time of the last commit: {last!r}")
    return int(last)


def source_note():
    """None for a release of what a commit holds, else what the bill and the
    last line say of it."""
    changes = source_archive.uncommitted(settings.ROOT)
    if changes and not settings.RELEASE_UNCOMMITTED:
        shown = "; ".join(changes[:10]) + (f"; and {len(changes) - 10} more" if len(changes) > 10 else "")
        raise StepFailed(INPUTS, f"the tree has changes that no commit holds ({shown}): commit them, or set "
                         "RELAUNCHER_RELEASE_UNCOMMITTED=1 for a release marked as made from them")
    return UNCOMMITTED_NOTE if settings.RELEASE_UNCOMMITTED and changes != [] else None


def news_problem(text, version_made):
    """Why release notes TEXT (NEWS.md) do not match a release of
    VERSION_MADE, or None."""
    sections = {s.splitlines()[0].strip(): s for s in re.split(r"^## +", text, flags=re.M)[1:]}
    if re.search(r"^\s*[-*] ", sections.get("Unreleased", ""), re.M):
        return f"NEWS.md lists changes as \"Unreleased\": name their version, {version_made} if it is this one"
    if version_made not in sections:
        return f"NEWS.md has no section \"## {version_made}\" for this release"
    return None


def install(stage):
    """Installs both trees into STAGE; the files as the zip holds them, in
    its order. The manifest of an install lies in its tree: one at a time."""
    installed = []
    for preset in trees.PROCESSORS.values():
        tree = trees.tree(preset)
        with files.lock(tree, "installs the tree", ".install.lock"):
            commands.run(f"installing build/{preset}", ["cmake", "--install", tree, "--prefix", stage])
            for line in files.read_text(os.path.join(tree, "install_manifest.txt")).splitlines():
                name = os.path.relpath(line, stage)
                if name not in installed:
                    installed.append(name)
    programs = [n for n in installed if n.split("/")[0] in trees.PROCESSORS]
    texts = [n for n in installed if "/" not in n and n.endswith(".txt")]
    return programs, [n for n in installed if n not in programs + texts], texts


def stage(folder, version_made, epoch, signer, note):
    """The zip's files in FOLDER, in the zip's order: installed, signed,
    reviewed, and the notices and the bill made of the link."""
    programs, rest, texts = install(folder)
    if signer:
        for name in programs:
            signed = os.path.join(folder, name + ".signed")
            signer.sign(os.path.join(folder, name), signed, epoch)
            os.replace(signed, os.path.join(folder, name))
    bill = BILL.format(version_made)
    try:
        lost = protections.check(folder, settings.BUILD, signed=bool(signer))
        if lost:
            raise ReviewError("protections lost: " + "; ".join(lost))
        attribution = bill_of_materials.attribute(bill_of_materials.link_maps(folder, settings.BUILD))
        with open(os.path.join(folder, NOTICES), "w", encoding="utf-8", newline="\r\n") as f:
            f.write(bill_of_materials.notices(version_made, attribution))
        # The bill lists every file of the zip but itself.
        text = bill_of_materials.sbom(folder, version_made, epoch, attribution, {bill}, note)
        with open(os.path.join(folder, bill), "w", encoding="utf-8") as f:
            f.write(text)
    except ReviewError as error:
        raise StepFailed("reviewing the release", str(error)) from None
    return programs + rest + [NOTICES, bill] + texts


def write_release(out, staged, entries, version_made, epoch):
    """The zip, the files beside it, the source archive and the checksums."""
    for name in entries:
        os.chmod(os.path.join(staged, name), 0o644)
        os.utime(os.path.join(staged, name), (epoch, epoch))
    zip_name, source_name = ZIP.format(version_made), SOURCE.format(version_made)
    # -X: no owner ids or extra times; -D: no folder entries; UTC: zip keeps local times.
    commands.run("zipping the release", ["zip", "-X", "-D", "-q", "-9", os.path.join(out, zip_name), *entries],
                 cwd=staged, env=settings.environment(TZ="UTC"))
    beside = [name for name in entries if name not in GUIDE]
    for name in beside:
        os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
        shutil.copy2(os.path.join(staged, name), os.path.join(out, name))
    source_archive.write_archive(settings.ROOT, f"Relauncher-{version_made}", epoch, os.path.join(out, source_name))
    with open(os.path.join(out, SUMS), "w", encoding="utf-8") as f:
        for name in (zip_name, source_name, *beside):
            f.write(f"{files.sha256(os.path.join(out, name))}  {name}\n")
    return zip_name, source_name


def make_release(dist, built):
    # What can be checked before anything is installed or built.
    epoch = source_date_epoch()
    note = source_note()
    if signing.requested():
        signing.check_settings()
    parent = os.path.dirname(dist)
    with contextlib.suppress(OSError):
        os.makedirs(parent, exist_ok=True)
    if not (os.path.isdir(parent) and os.access(parent, os.W_OK)):
        raise StepFailed(INPUTS, f"cannot write the release into {parent}")
    with files.in_place(dist) as partial, tempfile.TemporaryDirectory(prefix="relauncher-release.") as work:
        if built:
            setup.require("release")
        else:
            setup.set_up("release")
        signer = signing.Signer(os.path.join(work, "signing")) if signing.requested() else None
        if not built:
            for preset in trees.PROCESSORS.values():
                trees.build(preset, PROGRAMS, show=False)
        version_made = version()
        problem = news_problem(files.read_text(os.path.join(settings.ROOT, "NEWS.md"), ""), version_made)
        if problem:
            raise StepFailed(INPUTS, problem)
        entries = stage(os.path.join(work, "stage"), version_made, epoch, signer, note)
        os.makedirs(partial)
        zip_name, source_name = write_release(partial, os.path.join(work, "stage"), entries, version_made, epoch)
    print(commands.output("listing the release", ["ls", "-l", "--time-style=+", zip_name, source_name], cwd=dist),
          end="")
    print(files.read_text(os.path.join(dist, SUMS)), end="")
    signed = f"signed by {signer.subject}" if signer else UNSIGNED
    print(f"release {version_made} in {dist}, {signed}" + (f"; {note}" if note else ""), flush=True)
    return 0


def entry(argv):
    parser = argparse.ArgumentParser(prog="release.sh", description="Builds both programs and writes the release.")
    parser.add_argument("--from-built-trees", action="store_true", help="takes the trees as they are built")
    parser.add_argument("folder", nargs="?", default=os.path.join(settings.ROOT, "dist"), metavar="FOLDER",
                        help="where the release goes (default: dist/)")
    given = parser.parse_args(argv)
    return make_release(os.path.realpath(given.folder), given.from_built_trees)


if __name__ == "__main__":
    commands.main(entry, "release")
