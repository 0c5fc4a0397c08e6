"""Runs scripts/release.sh from this tree (with the build trees it has) and
from the source archive that release wrote, unpacked at another, longer path
(with fresh build trees, compiled without the compiler cache, and no git),
unsigned and then signed with a throwaway certificate made now, and checks:
- each pair of releases is byte-identical: the four programs built at two
  paths, the zip, the source archive and everything beside them, so that
  the source archive makes the release it came with;
- what each holds: the zip's entries in the order of
  scripts/release-layout.txt, the programs the ones beside it, the text
  files with CRLF line ends, the headers, the CMake package (its config as
  written, its version this one's, no path of the machine that made it),
  the source archive (the files git tracks, as the tree holds them), the
  checksums;
- what a packager's review reads, on both: the notices and the bill of
  materials against the link maps and the files, the bill against the
  CycloneDX schema, the protections of every program, and the hardening
  flags in every compile of the programs (that these checks catch a flawed
  release is shown by scripts/tests/review_catches_flaws.py);
- the signed programs verify against the certificate's root, and one
  changed byte makes that fail;
- bad signing input gets one line on the error stream and leaves a release
  that was there as it was; an osslsigncode that only the set-up installs
  is there for the certificate's check;
- the password shows up in no output and no file of either tree.

A tree with changes that no commit holds releases with
RELAUNCHER_RELEASE_UNCOMMITTED=1, both times, and both releases say so.

  python3 -m workshop.check_release      (CTest: release.reproducible_and_complete)
"""

import argparse
import os
import pathlib
import re
import shutil
import sys
import tarfile
import tempfile

from workshop import layout, release as releasing, source_archive
from workshop.steps import PYTHON, ROOT, StepFailed, capture, main, output, run, write_program

REVIEW = os.path.join(ROOT, "scripts", "review")
STEP = "checking the release"
UNSIGNED_LINE = re.compile(r"release [0-9.]* in \S+, unsigned \(set RELAUNCHER_SIGN_PKCS12 and "
                           r"RELAUNCHER_SIGN_PASSWORD_FILE to sign\)(; .*)?")
# How long one release may take: it builds both trees.
RELEASE_LIMIT = 900
# A path of the machine that made a file.
MACHINE_PATH = re.compile(r"/(tmp|work|home|root|usr)/|[A-Za-z]:[\\/]")
# Where a signed program's code is: a byte there changed must break its
# signature.
CHANGED_BYTE = 1100


def read_bytes(path):
    return pathlib.Path(path).read_bytes()


def files_under(top):
    """{path under TOP: its bytes} of every file in TOP."""
    found = {}
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, top)] = read_bytes(path)
    return found


def members(archive):
    """{name: bytes} of a tar archive's files."""
    with tarfile.open(archive) as tar:
        return {m.name: tar.extractfile(m).read() for m in tar if m.isfile()}


def differences(one, other):
    """The files that are in only one of two folders, or differ; for an
    archive, which of its files differ."""
    a, b = files_under(one), files_under(other)
    found = []
    for name in sorted(a.keys() | b.keys()):
        if a.get(name) == b.get(name):
            continue
        if name.endswith(".tar.gz") and name in a and name in b:
            inside_a, inside_b = members(os.path.join(one, name)), members(os.path.join(other, name))
            inside = sorted(n for n in inside_a.keys() | inside_b.keys() if inside_a.get(n) != inside_b.get(n))
            name += f" ({', '.join(inside[:5]) or 'the same files, other metadata'})"
        found.append(name)
    return found


def release_into(tree, out, env):
    """Runs TREE's release into OUT with ENV; its output goes to OUT.log,
    its error output to OUT.errors."""
    done = capture(STEP, [os.path.join(tree, "scripts", "release.sh"), out], env=env, limit=RELEASE_LIMIT)
    pathlib.Path(out + ".log").write_text(done.stdout, encoding="utf-8")
    pathlib.Path(out + ".errors").write_text(done.stderr, encoding="utf-8")
    if done.returncode != 0:
        lines = (done.stdout + done.stderr).splitlines()
        raise StepFailed(STEP, f"{os.path.basename(out)}: {lines[-1] if lines else f'exit {done.returncode}'}")


def crlf_problem(name, data):
    """Why DATA is not text with CRLF line ends throughout, or None."""
    lines = data.count(b"\n")
    crlf = data.count(b"\r\n")
    if lines == 0 or crlf != lines or not data.endswith(b"\r\n"):
        return f"{name}: {crlf} of {lines} lines end in CRLF" + ("" if data.endswith(b"\n") else ", the last in none")
    return None


def check_source_archive(dist, unpacked, version):
    name = layout.source_archive_name(version)
    top = layout.source_top(version)
    listed = source_archive.files(ROOT)
    expected = [f"{top}/{n}" for n in listed]
    held = output("listing the source archive", ["tar", "-tzf", os.path.join(dist, name)]).splitlines()
    if held != expected:
        only_held, only_tree = sorted(set(held) - set(expected)), sorted(set(expected) - set(held))
        raise StepFailed(STEP, f"{name} does not hold exactly the tree's files: it also holds {only_held[:5]}, and lacks "
                     f"{only_tree[:5]}" + ("" if only_held or only_tree else "; its order is not the names' order"))
    os.makedirs(unpacked)
    run("unpacking the source archive", ["tar", "-xzf", os.path.join(dist, name), "-C", unpacked])
    differing = [n for n in listed
                 if read_bytes(os.path.join(unpacked, top, n)) != read_bytes(os.path.join(ROOT, n))]
    if differing:
        raise StepFailed(STEP, f"{name} holds files that differ from the tree's: {' '.join(differing)}")


def check_dist(dist, unpacked, version, entries):
    """What one release folder holds; its zip is unpacked into UNPACKED."""
    zip_name = layout.zip_name(version)
    beside = [e.name for e in layout.beside(entries)]
    if not os.path.isfile(os.path.join(dist, zip_name)):
        raise StepFailed(STEP, f"no {zip_name} in {dist}")
    if run("checking SHA256SUMS", ["sha256sum", "--quiet", "-c", layout.SUMS], cwd=dist, check=False) != 0:
        raise StepFailed(STEP, f"{layout.SUMS} does not match")
    with open(os.path.join(dist, layout.SUMS), encoding="utf-8") as f:
        if len(f.read().splitlines()) != 2 + len(beside):
            raise StepFailed(STEP, f"{layout.SUMS} should name the zip, the source archive and every file beside them")
    check_source_archive(dist, unpacked + "-source", version)

    held = output("listing the zip", ["unzip", "-Z1", os.path.join(dist, zip_name)]).splitlines()
    if held != [e.name for e in entries]:
        raise StepFailed(STEP, f"the zip holds: {' '.join(held)}")
    run("unpacking the zip", ["unzip", "-q", os.path.join(dist, zip_name), "-d", unpacked])
    for name in beside:
        if read_bytes(os.path.join(unpacked, name)) != read_bytes(os.path.join(dist, name)):
            raise StepFailed(STEP, f"the zip's {name} differs from dist/{name}")
    for e in entries:
        data = read_bytes(os.path.join(unpacked, e.name))
        if e.kind in ("text", "licence") and data.replace(b"\r", b"") != read_bytes(os.path.join(ROOT, e.source[0])):
            raise StepFailed(STEP, f"{e.name} is not {e.source[0]}")
        if e.kind == "source" and data != read_bytes(os.path.join(ROOT, e.source[0])):
            raise StepFailed(STEP, f"the zip's {e.name} is not {e.source[0]}")
        if e.kind in ("text", "licence", "notices") and crlf_problem(e.name, data):
            raise StepFailed(STEP, crlf_problem(e.name, data))

    licence = layout.licence(entries)
    if b"The Relauncher authors" not in read_bytes(os.path.join(unpacked, licence)):
        raise StepFailed(STEP, f"{licence} names no copyright holder")
    package = layout.package(entries)
    version_line = f'set(PACKAGE_VERSION "{version}")'
    if version_line not in read_bytes(os.path.join(unpacked, package.version_file)).decode().splitlines():
        raise StepFailed(STEP, f"the package's version file is not for {version}")
    for name in sorted(os.listdir(os.path.join(unpacked, package.folder))):
        if not name.endswith(".cmake"):
            continue
        with open(os.path.join(unpacked, package.folder, name), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if MACHINE_PATH.search(line) and not line.lstrip().startswith("#"):
                    raise StepFailed(STEP, f"the CMake package names a path of the machine that made it: "
                                 f"{package.folder}/{name}:{number}: {line.strip()}")


def check_review(unpacked, version, entries, signed):
    """The packager's review, as a reviewer runs it on the unpacked zip: the
    notices and the bill of materials against the link maps of the build
    that made the programs, the bill against the official schema, the
    protections of every program (among them each program's processor,
    which its folder names). The protections found, as text."""
    kind = "signed" if signed else "unsigned"
    build = layout.BUILD
    if run("checking the notices and the bill of materials",
           [PYTHON, os.path.join(REVIEW, "bill_of_materials.py"), "check", unpacked, version, build], check=False):
        raise StepFailed(STEP, f"the {kind} zip's notices or bill of materials do not match its link maps")
    if run("validating the bill of materials",
           [PYTHON, os.path.join(REVIEW, "bom_schema.py"), os.path.join(unpacked, layout.named(entries, "sbom"))],
           quiet=True, check=False):
        raise StepFailed(STEP, f"the {kind} zip's bill of materials does not follow the CycloneDX schema")
    found = capture(STEP, [PYTHON, os.path.join(REVIEW, "protections.py"), *(["--signed"] if signed else []),
                           unpacked, build])
    print(found.stderr, end="", file=sys.stderr, flush=True)
    if found.returncode != 0:
        raise StepFailed(STEP, f"a program of the {kind} zip lost a protection")
    return found.stdout


def check_compiles(entries):
    """Flags that leave no mark of their own in the image: every compile of
    the programs' code has them."""
    for preset, targets in layout.targets(entries).items():
        listing = output(f"listing the compiles of build/{preset}",
                         ["ninja", "-C", os.path.join(layout.BUILD, preset), "-t", "commands", *targets])
        compiles = [line for line in listing.splitlines() if " -c " in line]
        if not compiles:
            raise StepFailed(STEP, f"{preset}: no compile of {' '.join(targets)}")
        for flag, what in (("-fstack-protector-strong", "the stack protector"),
                           ("-D_FORTIFY_SOURCE=2", "_FORTIFY_SOURCE")):
            without = [line for line in compiles if flag not in line.split()]
            if without:
                raise StepFailed(STEP, f"{preset}: compiled without {what}: {without[0]}")


def verifies(program, certificates):
    return run("verifying a signature", ["osslsigncode", "verify", "-CAfile", os.path.join(certificates, "ca.pem"),
                                         "-in", program], quiet=True, check=False) == 0


def check_signatures(first, work, entries, certificates):
    """The signed programs verify against the throwaway root, the unsigned
    ones carry none, and one changed byte breaks a signature."""
    for e in layout.programs(entries):
        signed, unsigned = os.path.join(first, "signed", e.name), os.path.join(first, "unsigned", e.name)
        if not verifies(signed, certificates):
            raise StepFailed(STEP, f"the signed {e.name} does not verify")
        if verifies(unsigned, certificates):
            raise StepFailed(STEP, f"the unsigned {e.name} verifies")
        if read_bytes(signed) == read_bytes(unsigned):
            raise StepFailed(STEP, f"the signed {e.name} is the unsigned one")
        changed = os.path.join(work, "changed.exe")
        data = bytearray(read_bytes(signed))
        data[CHANGED_BYTE] ^= 0xFF
        with open(changed, "wb") as f:
            f.write(data)
        if verifies(changed, certificates):
            raise StepFailed(STEP, f"{e.name} verifies after a byte of its code changed")
    if "signed by CN = Relauncher Throwaway signer" not in read_bytes(os.path.join(first, "signed.log")).decode():
        raise StepFailed(STEP, "a signed release does not say who signed it")


def path_without(program, folder):
    """A folder of links to every program on the usual paths but PROGRAM, the
    first of each name as PATH would find it."""
    os.makedirs(folder)
    for directory in ("/usr/local/bin", "/usr/bin", "/bin"):
        for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
            link = os.path.join(folder, name)
            if name != program and not os.path.lexists(link) and os.path.exists(os.path.join(directory, name)):
                os.symlink(os.path.join(directory, name), link)
    return folder


def stand_in_packaging(folder, tools):
    """dpkg-query and apt-get, first on PATH in FOLDER, for a set-up that
    finds osslsigncode missing and installs it: dpkg's database shows it
    only once apt-get has "installed" it, by a link in TOOLS."""
    installed = os.path.join(folder, "osslsigncode-installed")
    real = shutil.which("dpkg-query")
    scripts = {
        "dpkg-query": f"""#!/bin/sh
if [ -e {installed} ]; then exec {real} "$@"; fi
{real} "$@" | grep -v '^osslsigncode:'
""",
        "sudo": """#!/bin/sh
exec "$@"
""",
        "apt-get": f"""#!/bin/sh
case "$*" in
    *install*osslsigncode*) ln -sf {shutil.which("osslsigncode")} {tools}/osslsigncode; touch {installed} ;;
esac
""",
    }
    for name, text in scripts.items():
        write_program(os.path.join(folder, name), text)
    return folder


def check_bad_inputs(good_release, work, certificates, env):
    """Bad signing input: one line on the error stream, exit 1, no build
    started (the inputs are checked first), and the release that was there
    before is there as it was. The certificate is checked after the set-up,
    so that a tool only the set-up installs is there for it."""
    no_osslsigncode = path_without("osslsigncode", os.path.join(work, "path-without-osslsigncode"))
    packaging = stand_in_packaging(os.path.join(work, "packaging"), no_osslsigncode)
    c = certificates
    wrong = "release: FAILED: cannot open {c}/signer.p12 with the password in {c}/wrong-password: the password " \
            "is wrong, or the file is not PKCS#12"
    # (what, RELAUNCHER_SIGN_PKCS12, RELAUNCHER_SIGN_PASSWORD_FILE, PATH where not the usual, the error
    #  stream's lines before the last, which says why)
    cases = [
        ("wrong password", f"{c}/signer.p12", f"{c}/wrong-password", None, []),
        ("missing certificate file", f"{c}/missing.p12", f"{c}/password", None, []),
        ("certificate file that is a directory", c, f"{c}/password", None, []),
        ("certificate file that is not PKCS#12", f"{c}/ca.pem", f"{c}/password", None, []),
        ("missing password file", f"{c}/signer.p12", f"{c}/missing-password", None, []),
        ("password file without a certificate file", "", f"{c}/password", None, []),
        ("certificate not for code signing", f"{c}/not-for-code-signing.p12", f"{c}/password", None, []),
        ("expired certificate", f"{c}/expired.p12", f"{c}/password", None, []),
        ("osslsigncode missing", f"{c}/signer.p12", f"{c}/password", no_osslsigncode, []),
        # The set-up installs osslsigncode, so the certificate's check that
        # follows gets as far as the password.
        ("osslsigncode installed by the set-up", f"{c}/signer.p12", f"{c}/wrong-password",
         packaging + os.pathsep + no_osslsigncode, ["release: installing osslsigncode"]),
    ]
    good = os.path.join(work, "good-dist")
    shutil.copytree(good_release, good, symlinks=True)
    for what, p12, password, path, before in cases:
        settings = {**env, "RELAUNCHER_SIGN_PKCS12": p12, "RELAUNCHER_SIGN_PASSWORD_FILE": password}
        if path:
            # And a record of its own, which the set-up writes.
            settings.update(PATH=path, XDG_CACHE_HOME=os.path.join(work, f"cache-{len(path)}"))
        done = capture(STEP, [os.path.join(ROOT, "scripts", "release.sh"), good], env=settings, limit=RELEASE_LIMIT)
        said = done.stderr.splitlines()
        if done.returncode != 1:
            raise StepFailed(STEP, f"{what}: exit code {done.returncode}, not 1: {done.stderr}")
        if said[:-1] != before:
            raise StepFailed(STEP, f"{what}: not {len(before) + 1} line(s) on the error stream: {done.stderr}")
        if not said[-1].startswith("release: FAILED: "):
            raise StepFailed(STEP, f"{what}: {done.stderr}")
        if what == "osslsigncode installed by the set-up" and said[-1] != wrong.format(c=c):
            raise StepFailed(STEP, f"{what}: the certificate was not checked with the installed osslsigncode: "
                             f"{said[-1]}")
        if done.stdout:
            raise StepFailed(STEP, f"{what}: wrote to the output: {done.stdout}")
        if differences(good_release, good):
            raise StepFailed(STEP, f"{what}: the release that was there changed")
        left = [n for n in os.listdir(work) if ".partial." in n]
        if left:
            raise StepFailed(STEP, f"{what}: left a partial release behind: {left}")
        with open(os.path.join(work, "bad-inputs.log"), "a", encoding="utf-8") as f:
            f.write(done.stderr)
        print(f"bad input refused, the release before kept: {what}: {said[-1]}")


def check_password(certificates, searched):
    """The password is in no output and in no file of either copy, build
    trees and releases included."""
    found = capture(STEP, ["grep", "-rlF", "-f", os.path.join(certificates, "password"), "--exclude=password",
                           *searched])
    if found.returncode == 0:
        raise StepFailed(STEP, f"the password shows up in: {' '.join(found.stdout.splitlines()[:3])}")
    if found.returncode != 1:
        raise StepFailed(STEP, f"grep cannot search for the password: {found.stderr.strip()}")


def check_releases(work):
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("RELAUNCHER_SIGN_") and name != "RELAUNCHER_RELEASE_UNCOMMITTED"}
    # The unpacked source archive has no git history: both carry this time.
    env.setdefault("SOURCE_DATE_EPOCH", str(releasing.source_date_epoch()))
    # A tree with changes no commit holds releases marked, both times.
    if source_archive.uncommitted(ROOT):
        env["RELAUNCHER_RELEASE_UNCOMMITTED"] = "1"

    certificates = os.path.join(work, "certs")
    run("making throwaway certificates", [os.path.join(ROOT, "testing", "throwaway-certificates.sh"), certificates],
        quiet=True)
    signed_by = {"RELAUNCHER_SIGN_PKCS12": os.path.join(certificates, "signer.p12"),
                 "RELAUNCHER_SIGN_PASSWORD_FILE": os.path.join(certificates, "password")}

    first, copy = os.path.join(work, "first"), os.path.join(work, "second")
    os.makedirs(first)
    os.makedirs(copy)
    kinds = (("unsigned", {}), ("signed", signed_by))
    for kind, settings in kinds:
        release_into(ROOT, os.path.join(first, kind), {**env, **settings})
    # The second tree: the source archive the first release wrote, unpacked.
    version = layout.version()
    second = os.path.join(work, "second-tree-at-a-longer-path")
    os.makedirs(second)
    run("unpacking the source archive", ["tar", "-xzf", os.path.join(first, "unsigned",
                                                                     layout.source_archive_name(version)),
                                         "-C", second])
    second = os.path.join(second, layout.source_top(version))
    for kind, settings in kinds:
        release_into(second, os.path.join(copy, kind), {**env, "RELAUNCHER_CCACHE": "0", **settings})
    unsigned_log = read_bytes(os.path.join(first, "unsigned.log")).decode("utf-8", "replace").splitlines()
    if not UNSIGNED_LINE.fullmatch(unsigned_log[-1] if unsigned_log else ""):
        raise StepFailed(STEP, "an unsigned release does not say so in its last line")
    if ("RELAUNCHER_RELEASE_UNCOMMITTED" in env) != unsigned_log[-1].endswith(releasing.UNCOMMITTED_NOTE):
        raise StepFailed(STEP, f"the release's last line does not say what it was made from: {unsigned_log[-1]}")
    for kind in ("unsigned", "signed"):
        differing = differences(os.path.join(first, kind), os.path.join(copy, kind))
        if differing:
            raise StepFailed(STEP, f"the two {kind} releases differ: {' '.join(differing)}")
        print(f"reproducible: the two {kind} releases are byte-identical, from this tree and from its source "
              f"archive unpacked in {second}")

    entries = layout.read(version)
    for kind in ("unsigned", "signed"):
        check_dist(os.path.join(first, kind), os.path.join(work, f"unpacked-{kind}"), version, entries)
    protections = ""
    for kind in ("unsigned", "signed"):
        protections = check_review(os.path.join(work, f"unpacked-{kind}"), version, entries, kind == "signed")
    print(protections, end="")
    check_compiles(entries)
    print(f"review checked: {layout.named(entries, 'notices')} and {layout.named(entries, 'sbom')} (CycloneDX, "
          "strict schema) match the link maps and the files; every protection met")
    for e in entries:
        if e.name.endswith(".h") and run("compiling a header",
                                          [os.path.join(ROOT, "caller", "check-header.sh"),
                                           os.path.join(work, "unpacked-unsigned", e.name)],
                                          quiet=True, check=False):
            raise StepFailed(STEP, f"the zip's {e.name} does not compile cleanly")
    zip_name = layout.zip_name(version)
    print(f"release checked: {zip_name} ({os.path.getsize(os.path.join(first, 'unsigned', zip_name))} bytes) holds "
          + ", ".join(e.name for e in entries))

    check_signatures(first, work, entries, certificates)
    print("signatures checked: the programs verify against the certificate's root; a changed byte does not")
    check_bad_inputs(os.path.join(first, "signed"), work, certificates, env)

    # The releases, their logs, the copy and its build trees, this tree's
    # build trees of the programs (its Wine prefixes are none of the
    # release's).
    check_password(certificates, [work, *(os.path.join(layout.BUILD, p) for p in layout.presets(entries))])
    print("password checked: in no output and no file of the release trees")


def entry(argv):
    argparse.ArgumentParser(prog="python3 -m workshop.check_release", description=__doc__.split("\n\n")[0]) \
        .parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="relauncher-release-check.") as work:
        check_releases(work)
    return 0


if __name__ == "__main__":
    main(entry, "check-release")
