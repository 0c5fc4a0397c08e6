#!/usr/bin/python3
"""The review's checks catch a flawed release.

One release is made (scripts/release.sh, unsigned, from the build trees as
they are), or taken from the folder given, and unpacked. Each flaw is a function that changes a copy of it,
or of the link maps that made it; the checks a reviewer runs (the notices and
the bill of materials against the link maps, the bill against the CycloneDX
schema, the protections of every program) must then fail and say what is
wrong. The release as made passes the same checks.

  review_test.py [DIST] [unittest arguments]    (CTest: release.review_catches_flaws)
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import pefile

REVIEW = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(REVIEW))
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, REVIEW)

import bill_of_materials  # noqa: E402
import protections  # noqa: E402
import release_layout  # noqa: E402

made = {}
# A release made by scripts/release.sh, when the first argument names one.
given = sys.argv.pop(1) if len(sys.argv) > 1 and os.path.isdir(sys.argv[1]) else None


def read(path, **options):
    with open(path, **options) as f:
        return f.read()


def setUpModule():
    work = tempfile.mkdtemp(prefix="relauncher-review-test.")
    made["work"] = work
    dist = given or os.path.join(work, "dist")
    if not given:
        result = subprocess.run([os.path.join(ROOT, "scripts", "release.sh"), dist], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"the release failed: {result.stdout}{result.stderr}")
    version = read(os.path.join(BUILD, "windows", "version.txt")).strip()
    layout = release_layout.read(version)
    unpacked = os.path.join(work, "release")
    with zipfile.ZipFile(glob.glob(os.path.join(dist, "*.zip"))[0]) as archive:
        archive.extractall(unpacked)
    made.update(version=version, layout=layout, release=unpacked,
                sbom=release_layout.named(layout, "sbom"), notices=release_layout.named(layout, "notices"),
                attribution=bill_of_materials.attribute(release_layout.link_maps(layout, BUILD)))


def tearDownModule():
    shutil.rmtree(made["work"], ignore_errors=True)


def review(release, build=BUILD, attribution=None):
    """What the review's checks say of a release folder: [] when it passes."""
    problems = []
    try:
        attribution = attribution or bill_of_materials.attribute(release_layout.link_maps(made["layout"], build))
        bill_of_materials.check(release, made["sbom"], made["notices"], attribution)
    except bill_of_materials.ReviewError as error:
        problems.append(str(error))
    schema = subprocess.run(["node", os.path.join(REVIEW, "validate.mjs"), os.path.join(release, made["sbom"])],
                            capture_output=True, text=True)
    if schema.returncode != 0:
        problems.append(schema.stderr)
    for program, map_path in release_layout.link_maps(made["layout"], build):
        try:
            found = protections.rules(program, os.path.join(release, program), map_path, signed=False)
        except (OSError, ValueError) as error:
            problems.append(f"{program}: {error}")
            continue
        problems += [f"{program}: {rule}: {why}" for rule, met, why in found if met is False]
    return problems


# ---------------------------------------------------------------------------
# The flaws. Each changes the release copy in RELEASE (and, where it says,
# the build folder BUILD, a copy of the link maps) and answers what the
# checks must say.

def clear_nx(program):
    def flaw(release, build):
        path = os.path.join(release, program)
        image = pefile.PE(path)
        image.OPTIONAL_HEADER.DllCharacteristics &= ~pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"]
        data = image.write()
        image.close()
        with open(path, "wb") as f:
            f.write(data)
        return f"{program}: nx: no NX_COMPAT"
    return flaw


def swap_programs(release, build):
    x86, x64 = (os.path.join(release, p) for p in ("x86/Relauncher.exe", "x64/Relauncher.exe"))
    os.rename(x86, x86 + ".old")
    os.rename(x64, x86)
    os.rename(x86 + ".old", x64)
    return "x86/Relauncher.exe: processor: IMAGE_FILE_MACHINE_AMD64 in the folder x86/"


def drop_winpthreads_notice_section(release, build):
    # The rule line, the title and the rule line again, then the text.
    path = os.path.join(release, made["notices"])
    text = read(path, newline="")
    title = f"{bill_of_materials.RULE}\r\nwinpthreads (mingw-w64)\r\n{bill_of_materials.RULE}\r\n"
    start = text.index(title)
    end = text.find(bill_of_materials.RULE, start + len(title))
    with open(path, "w", newline="") as f:
        f.write(text[:start] + (text[end:] if end != -1 else ""))
    return "has no notice for winpthreads (mingw-w64)"


def drop_public_domain_paragraph(release, build):
    """The paragraph that puts mingw-w64's start-up code in the public domain."""
    path = os.path.join(release, made["notices"])
    text = read(path, newline="")
    start = text.index("Files: mingw-w64-crt/crt/*")
    covers = text.rindex("Covers, ", 0, start)
    end = text.index("\r\n\r\n", start)
    with open(path, "w", newline="") as f:
        f.write(text[:covers] + text[end + 4:])
    return "the notice for mingw-w64 runtime lacks the text that covers"


def edit_bom(change):
    def flaw(release, build):
        path = os.path.join(release, made["sbom"])
        with open(path, encoding="utf-8") as f:
            bom = json.load(f)
        says = change(bom)
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(bom, indent=2) + "\n")
        return says
    return flaw


def runtime_component(bom):
    return next(c for c in bom["components"] if c["bom-ref"].startswith("mingw-w64-runtime@"))


def drop_libstdcxx(bom):
    bom["components"] = [c for c in bom["components"] if not c["bom-ref"].startswith("libstdc++@")]
    return "lists no component libstdc++@"


def mistype_licence(bom):
    runtime_component(bom)["licenses"] = [{"expression": "LicenseRef-public-domain AND ZPL-2.l"}]
    return "the licence expression 'LicenseRef-public-domain AND ZPL-2.l' is malformed: unknown licence 'ZPL-2.l'"


def break_licence_syntax(bom):
    runtime_component(bom)["licenses"] = [{"expression": "ZPL-2.1 AND (LicenseRef-public-domain"}]
    return "is malformed"


def assumed_licence(bom):
    """The licence the runtime was once said to have as a whole."""
    runtime_component(bom)["licenses"] = [{"expression": "ZPL-2.1"}]
    return "has not the licence LicenseRef-public-domain AND ZPL-2.1 of its linked files"


def change_readme(release, build):
    path = os.path.join(release, "README.txt")
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.replace(b"Relauncher", b"Relaunchex", 1))
    return "the SHA-256 of README.txt is not the file's"


def add_file(release, build):
    open(os.path.join(release, "x86", "extra.dll"), "wb").close()
    return "does not list the release's file x86/extra.dll"


def compile_program(build, preset, name, flags):
    """Compiles the small program below with FLAGS, as PRESET's tree would
    (its objects relative to the tree), into BUILD/PRESET/bin/NAME.exe with
    its link map and cross-reference table."""
    tree = os.path.join(build, preset)
    os.makedirs(os.path.join(tree, "bin"), exist_ok=True)
    compiler = {"windows": "i686-w64-mingw32-g++-posix", "windows64": "x86_64-w64-mingw32-g++-posix"}[preset]
    with open(os.path.join(tree, "copy.cpp"), "w") as f:
        # A local array: -fstack-protector-strong guards this function, and
        # _FORTIFY_SOURCE turns the copy into a checked one from libssp.
        f.write("#include <cstdio>\n#include <cstring>\n"
                "int main(int, char** argv) { char name[16]; std::strcpy(name, argv[0]); return std::puts(name); }\n")
    subprocess.run([compiler, "-O2", "-D_FORTIFY_SOURCE=2", *flags, "-c", "copy.cpp", "-o", "copy.obj"],
                   cwd=tree, check=True)
    subprocess.run([compiler, "-static", "-fstack-protector-strong", "copy.obj", "-o", f"bin/{name}.exe",
                    f"-Wl,-Map=link-maps/{name}.map", "-Wl,--cref"], cwd=tree, check=True)
    return os.path.join(tree, "bin", f"{name}.exe")


def program_built_with(flags):
    """x86/Relauncher.exe replaced by a program compiled with FLAGS: without
    the stack protector, it still links libssp for its checked strcpy."""
    def flaw(release, build):
        built = compile_program(build, "windows", "Relauncher", flags)
        shutil.copy(built, os.path.join(release, "x86", "Relauncher.exe"))
        return "x86/Relauncher.exe: stack-protector: none of its own objects uses the guard (libssp is linked, for something else)"
    return flaw


def map_without_cross_references(release, build):
    path = os.path.join(build, "windows64", "link-maps", "RelauncherCheck.map")
    text = read(path)
    with open(path, "w") as f:
        f.write(text[:text.index("Cross Reference Table")])
    return "x64/RelauncherCheck.exe: stack-protector: " + path + " has no cross-reference table"


# (what, the flaw, whether it changes the link maps: the others are checked
# against the attribution of the maps as they are, read once)
FLAWS = [
    ("NX_COMPAT taken out of a 32-bit program", clear_nx("x86/Relauncher.exe"), False),
    ("NX_COMPAT taken out of a 64-bit program", clear_nx("x64/RelauncherCheck.exe"), False),
    ("a program in the other processor's folder", swap_programs, False),
    ("a component's notice taken out", drop_winpthreads_notice_section, False),
    ("one paragraph of a component's notice taken out", drop_public_domain_paragraph, False),
    ("a component taken out of the bill of materials", edit_bom(drop_libstdcxx), False),
    ("a mistyped licence id", edit_bom(mistype_licence), False),
    ("a licence expression that does not parse", edit_bom(break_licence_syntax), False),
    ("a licence its linked files do not carry", edit_bom(assumed_licence), False),
    ("a changed file", change_readme, False),
    ("a file the bill of materials does not list", add_file, False),
    ("a program built without the stack protector", program_built_with([]), True),
    ("a link map without its cross-reference table", map_without_cross_references, True),
]


class Copy:
    """A copy of the release, and of the build folder as the checks read it
    (each tree's link maps), that a flaw may change; gone afterwards."""

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-flaw.")
        self.release = os.path.join(self.work, "release")
        shutil.copytree(made["release"], self.release)
        self.build = os.path.join(self.work, "build")
        for preset in ("windows", "windows64"):
            shutil.copytree(os.path.join(BUILD, preset, "link-maps"), os.path.join(self.build, preset, "link-maps"))
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.work, ignore_errors=True)


class FlawedReleaseTest(unittest.TestCase):
    def test_the_release_as_made_passes(self):
        with Copy() as copy:
            self.assertEqual(review(copy.release, copy.build, made["attribution"]), [])

    def test_each_flaw_is_caught_and_named(self):
        for what, flaw, changes_maps in FLAWS:
            with self.subTest(what), Copy() as copy:
                says = flaw(copy.release, copy.build)
                problems = "\n".join(review(copy.release, copy.build,
                                            None if changes_maps else made["attribution"]))
                self.assertIn(says, problems, f"{what}: the checks said:\n{problems}")
                print(f"caught: {what}: {says}")

    def test_the_same_program_with_the_stack_protector_uses_the_guard(self):
        with Copy() as copy:
            built = compile_program(copy.build, "windows", "Relauncher", ["-fstack-protector-strong"])
            found = dict((rule, (met, why)) for rule, met, why in protections.rules(
                "x86/Relauncher.exe", built, os.path.join(copy.build, "windows", "link-maps", "Relauncher.map"),
                signed=False))
            self.assertEqual(found["stack-protector"], (True, "the guard is used by 1 of its own objects: copy.obj"))


class AttributionTest(unittest.TestCase):
    """What stops the notices and the bill of materials from being made."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-attribution.")
        self.maps = release_layout.link_maps(made["layout"], BUILD)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def attribute_with(self, program, change_map):
        path = os.path.join(self.work, "changed.map")
        with open(dict(self.maps)[program]) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(change_map(text))
        with self.assertRaises(bill_of_materials.ReviewError) as raised:
            bill_of_materials.attribute([(program, path)])
        return str(raised.exception)

    def test_a_piece_no_rule_attributes_is_named(self):
        member = "/usr/lib/gcc/i686-w64-mingw32/12-posix/libquadmath.a(quadmath_snprintf.o)"
        said = self.attribute_with("x86/Relauncher.exe", lambda text: text.replace(
            "Archive member included to satisfy reference by file (symbol)\n\n",
            f"Archive member included to satisfy reference by file (symbol)\n\n{member}\n"
            "                              x.o (f)\n", 1))
        self.assertIn("x86/Relauncher.exe: libquadmath.a(quadmath_snprintf.o)", said)

    def test_a_source_file_no_paragraph_covers_is_named(self):
        # The package's copyright file without its catch-all paragraph, so
        # that the import libraries' .def files are covered by none.
        real = bill_of_materials.copyright_path("mingw-w64-i686-dev")
        text = read(real, encoding="utf-8")
        start = text.index("Files: *\n")
        fixture = os.path.join(self.work, "copyright")
        with open(fixture, "w", encoding="utf-8") as f:
            f.write(text[:start] + text[text.index("\n\n", start) + 2:])
        saved_path = bill_of_materials.copyright_path
        bill_of_materials.copyright_path = lambda package: fixture if package == "mingw-w64-i686-dev" else saved_path(package)
        bill_of_materials.forget_copyright_files()
        try:
            said = self.attribute_with("x86/Relauncher.exe", lambda text: text)
        finally:
            bill_of_materials.copyright_path = saved_path
            bill_of_materials.forget_copyright_files()
        self.assertRegex(said, r"x86/Relauncher\.exe: lib\w+\.a\(\w+\.o\): no paragraph of .*copyright "
                               r"covers its source file mingw-w64-crt/lib-common/\w+\.def")

    def test_a_malformed_licence_of_a_rule_stops_the_bill(self):
        component = bill_of_materials.COMPONENTS["libssp"]
        saved = component["licence"]
        component["licence"] = "GPL-3.0-or-later WITH"
        try:
            with self.assertRaises(bill_of_materials.ReviewError) as raised:
                bill_of_materials.attribute(self.maps)
        finally:
            component["licence"] = saved
        self.assertIn("libssp.a(ssp.o): the licence expression 'GPL-3.0-or-later WITH' is malformed",
                      str(raised.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
