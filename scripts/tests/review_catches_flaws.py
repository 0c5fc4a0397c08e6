#!/usr/bin/python3
"""The review's checks catch a flawed release.

The release made for the tests (DIST, unsigned, from the trees as they are
built) is unpacked. Each flaw is a
function that changes a copy of it, or of the link maps and compile
commands that made it; the checks a reviewer runs (the notices and the bill
of materials against the link maps, the bill against the CycloneDX schema,
the protections of every program) must then fail and say what is wrong.
The release as made passes the same checks.

  review_catches_flaws.py DIST [unittest arguments]    (CTest: release.review_catches_flaws)
"""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

import pefile

from review import bill_of_materials, protections
from tests.fixtures import write_program
from workshop import release as releasing, settings, trees

BUILD = settings.BUILD


made = {}
DIST = sys.argv.pop(1)


def read_file(path, **options):
    with open(path, **options) as f:
        return f.read()


def setUpModule():
    work = tempfile.mkdtemp(prefix="relauncher-review-test.")
    made["work"] = work
    version = releasing.version()
    unpacked = os.path.join(work, "release")
    with zipfile.ZipFile(os.path.join(DIST, releasing.ZIP.format(version))) as archive:
        archive.extractall(unpacked)
    made.update(version=version, release=unpacked, sbom=releasing.BILL.format(version), notices=releasing.NOTICES,
                attribution=bill_of_materials.attribute(bill_of_materials.link_maps(unpacked, BUILD)))


def tearDownModule():
    shutil.rmtree(made["work"], ignore_errors=True)


def review_says(release, build=BUILD, attribution=None):
    """What the review's checks say of a release folder: [] when it passes."""
    problems = []
    try:
        bill_of_materials.check(release, made["version"], build, attribution)
    except bill_of_materials.ReviewError as error:
        problems.append(str(error))
    schema = subprocess.run([settings.PYTHON, "-m", "tests.bom_schema",
                             os.path.join(release, made["sbom"])], capture_output=True, text=True)
    if schema.returncode != 0:
        problems.append(schema.stderr)
    for program, map_path in bill_of_materials.link_maps(release, build):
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
    text = read_file(path, newline="")
    title = f"{bill_of_materials.RULE}\r\nwinpthreads (mingw-w64)\r\n{bill_of_materials.RULE}\r\n"
    start = text.index(title)
    end = text.find(bill_of_materials.RULE, start + len(title))
    with open(path, "w", newline="") as f:
        f.write(text[:start] + (text[end:] if end != -1 else ""))
    return "where the link maps give ['" + bill_of_materials.RULE + "', 'winpthreads (mingw-w64)'"


def drop_public_domain_paragraph(release, build):
    """The paragraph that puts mingw-w64's start-up code in the public domain."""
    path = os.path.join(release, made["notices"])
    text = read_file(path, newline="")
    start = text.index("Files: mingw-w64-crt/crt/*")
    covers = text.rindex("Covers, ", 0, start)
    end = text.index("\r\n\r\n", start)
    with open(path, "w", newline="") as f:
        f.write(text[:covers] + text[end + 4:])
    return "where the link maps give ['Covers, in mingw-w64-i686-dev: crt2u.o, libmingw32.a"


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
    return "/components: lists no libstdc++@"


def undefined_property(bom):
    """The schema allows no property it does not define."""
    runtime_component(bom)["checksum"] = "0" * 64
    where = bom["components"].index(runtime_component(bom))
    return f"/components/{where}: Additional properties are not allowed ('checksum' was unexpected)"


def mistype_licence(bom):
    runtime_component(bom)["licenses"] = [{"expression": "LicenseRef-public-domain AND ZPL-2.l"}]
    return (f"/components/{runtime_component(bom)['bom-ref']}/licenses/0/expression: 'LicenseRef-public-domain AND "
            "ZPL-2.l', where the release's files and link maps give 'LicenseRef-public-domain AND ZPL-2.1'")


def unquoted_licence_ref(bom):
    """A LicenseRef of no licence the notices quote (the check once let any
    LicenseRef pass)."""
    runtime_component(bom)["licenses"] = [{"expression": "LicenseRef-public-domain AND LicenseRef-Zope-2.1"}]
    return "/expression: 'LicenseRef-public-domain AND LicenseRef-Zope-2.1', where the release's files and link maps give"


def drop_licence_text(release, build):
    """Lucent's text, wherever the notices quote it."""
    path = os.path.join(release, made["notices"])
    text = read_file(path, newline="")
    copyright_file = bill_of_materials.machine_readable("mingw-w64-i686-dev")
    quoted = bill_of_materials.indented(next(
        p.license.text for p in [*copyright_file.all_license_paragraphs(), *copyright_file.all_files_paragraphs()]
        if p.license.synopsis == "Lucent" and p.license.text.strip()))
    with open(path, "w", newline="") as f:
        f.write(text.replace(quoted.replace("\n", "\r\n"), " (left out)"))
    return "THIRD-PARTY-NOTICES.txt, from line "


def break_licence_syntax(bom):
    runtime_component(bom)["licenses"] = [{"expression": "ZPL-2.1 AND (LicenseRef-public-domain"}]
    return "/expression: 'ZPL-2.1 AND (LicenseRef-public-domain', where the release's files and link maps give"


def assumed_licence(bom):
    """The licence the runtime was once said to have as a whole."""
    runtime_component(bom)["licenses"] = [{"expression": "ZPL-2.1"}]
    return "/expression: 'ZPL-2.1', where the release's files and link maps give 'LicenseRef-public-domain AND ZPL-2.1'"


def change_readme(release, build):
    path = os.path.join(release, "README.txt")
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.replace(b"Relauncher", b"Relaunchex", 1))
    return "/components/file:README.txt/hashes/0/content: "


def add_file(release, build):
    open(os.path.join(release, "x86", "extra.dll"), "wb").close()
    return "/components: lists no file:x86/extra.dll"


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
    command = [compiler, "-O2", "-D_FORTIFY_SOURCE=2", *flags, "-c", "copy.cpp", "-o", "copy.obj"]
    subprocess.run(command, cwd=tree, check=True)
    change_compile_commands(build, preset, lambda entries: entries + [
        {"directory": tree, "command": " ".join(command), "file": os.path.join(tree, "copy.cpp")}])
    subprocess.run([compiler, "-static", "-fstack-protector-strong", "copy.obj", "-o", f"bin/{name}.exe",
                    f"-Wl,-Map=link-maps/{name}.map", "-Wl,--cref"], cwd=tree, check=True)
    return os.path.join(tree, "bin", f"{name}.exe")


def change_compile_commands(build, preset, change):
    path = os.path.join(build, preset, "compile_commands.json")
    entries = json.loads(read_file(path)) if os.path.exists(path) else []
    with open(path, "w") as f:
        json.dump(change(entries), f, indent=2)


def compiles(preset, name, change, says):
    """The compile command of BUILD/PRESET/compile_commands.json that makes
    the object NAME, replaced by what CHANGE makes of it (a list)."""
    def changed(entries):
        out = []
        for entry in entries:
            makes = entry["command"].split(" -o ")[-1].split()[0]
            out += change(entry) if makes.endswith("/" + name) else [entry]
        return out

    def flaw(release, build):
        change_compile_commands(build, preset, changed)
        return says
    return flaw


def without_flag(entry):
    return [{**entry, "command": entry["command"].replace(" -fstack-protector-strong", "")}]


def flag_undone(entry):
    return [{**entry, "command": entry["command"].replace(" -c ", " -fno-stack-protector -c ")}]


def made_twice(entry):
    """Another target of the same folder compiling a file of the same name:
    which of the two went into the archive, its member does not say."""
    return [entry, {**entry, "command": entry["command"].replace("/restart.dir/", "/restart_copy.dir/")}]


def without_compile_commands(release, build):
    os.remove(os.path.join(build, "windows", "compile_commands.json"))
    return "compile_commands.json is missing: configure the tree with CMAKE_EXPORT_COMPILE_COMMANDS"


def program_built_with(flags):
    """x86/Relauncher.exe replaced by a program compiled with FLAGS: without
    the stack protector, it still links libssp for its checked strcpy."""
    def flaw(release, build):
        built = compile_program(build, "windows", "Relauncher", flags)
        shutil.copy(built, os.path.join(release, "x86", "Relauncher.exe"))
        return "x86/Relauncher.exe: stack-protector: compiled without -fstack-protector-strong: copy.obj"
    return flaw


def guard_unused_by(preset, target, member):
    """The link map as if MEMBER, compiled with the flag and a function it
    guards, had been linked without the guard."""
    def flaw(release, build):
        path = os.path.join(build, preset, "link-maps", f"{target}.map")
        text = read_file(path)
        start = text.index("\n__stack_chk_guard ", text.index("Cross Reference Table"))
        line = f"\n{' ' * 50}{member}\n"
        end = text.index(line, start)
        with open(path, "w") as f:
            f.write(text[:end] + text[end + len(line) - 1:])
        program = next(f"{p}/{target}.exe" for p, tree in trees.PROCESSORS.items() if tree == preset)
        return (f"{program}: stack-guard: compiled with functions the flag guards, but linked without the guard: "
                f"{member}")
    return flaw


def map_without_cross_references(release, build):
    path = dict(bill_of_materials.link_maps(release, build))["x64/RelauncherCheck.exe"]
    text = read_file(path)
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
    ("a property the CycloneDX schema does not define", edit_bom(undefined_property), False),
    ("a mistyped licence id", edit_bom(mistype_licence), False),
    ("a LicenseRef of no licence the notices quote", edit_bom(unquoted_licence_ref), False),
    ("a LicenseRef's text taken out of the notices", drop_licence_text, False),
    ("a licence expression that does not parse", edit_bom(break_licence_syntax), False),
    ("a licence its linked files do not carry", edit_bom(assumed_licence), False),
    ("a changed file", change_readme, False),
    ("a file the bill of materials does not list", add_file, False),
    ("a program built without the stack protector", program_built_with([]), True),
    ("a shipped archive member compiled without the stack protector",
     compiles("windows64", "launch_request.cpp.obj", without_flag,
              "x64/Relauncher.exe: stack-protector: compiled without -fstack-protector-strong: "
              "restart/librestart.a(launch_request.cpp.obj) (no stack protector option)"), False),
    ("the stack protector undone by a later option",
     compiles("windows", "main.cpp.obj", flag_undone,
              "x86/Relauncher.exe: stack-protector: compiled without -fstack-protector-strong: "
              "restart/CMakeFiles/Relauncher.dir/main.cpp.obj (-fno-stack-protector)"), False),
    ("a shipped object no compile command makes",
     compiles("windows64", "check_main.cpp.obj", lambda entry: [],
              "x64/RelauncherCheck.exe: stack-protector: no compile command makes "
              "check/CMakeFiles/RelauncherCheck.dir/check_main.cpp.obj"), False),
    ("an archive member two compiles could have made",
     compiles("windows64", "launch_request.cpp.obj", made_twice,
              "x64/Relauncher.exe: stack-protector: more than one compile command could make "
              "restart/librestart.a(launch_request.cpp.obj)"), False),
    ("a build tree without its compile commands", without_compile_commands, False),
    ("an object with guarded functions linked without the guard",
     guard_unused_by("windows64", "Relauncher", "restart/librestart.a(launch_request.cpp.obj)"), True),
    ("a link map without its cross-reference table", map_without_cross_references, True),
]


# ---------------------------------------------------------------------------
# Files of the link that do not read, for the attribution: each changes a
# copy of an archive or object file with the 32-bit binutils, as a damaged
# package, or a toolchain that writes its objects otherwise, would leave it.

PFORMAT = "lib32_libmingwex_a-mingw_pformat.o"   # of libmingwex.a, in x86/Relauncher.exe's link


def binutils(tool, *arguments, cwd=None):
    done = subprocess.run([f"i686-w64-mingw32-{tool}", *arguments], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{tool} {' '.join(arguments)} failed: {done.stderr}")
    return done.stdout


def cut_in(member):
    """The archive ends 100 bytes into MEMBER."""
    def damage(path):
        offsets = dict(line.split() for line in binutils("ar", "tO", path).splitlines())
        os.truncate(path, int(offsets[member], 16) + 100)
    return damage


def cut_at(size):
    return lambda path: os.truncate(path, size)


def not_an_archive(path):
    with open(path, "w") as f:
        f.write("INPUT(-lmingwex_real)\n")   # a linker script where the archive was


def member_replaced(member, make):
    """MEMBER of the archive replaced, in its place, by the file MAKE(archive,
    path) writes at path."""
    def damage(path):
        folder = tempfile.mkdtemp(dir=os.path.dirname(path))
        make(path, os.path.join(folder, member))
        binutils("ar", "r", path, member, cwd=folder)
    return damage


def objcopied(*arguments, contents=b""):
    """The member as objcopy ARGUMENTS makes it; the file "contents" that
    they may name holds CONTENTS."""
    def make(archive, member):
        folder, name = os.path.split(member)
        with open(os.path.join(folder, "contents"), "wb") as f:
            f.write(contents)
        binutils("ar", "x", archive, name, cwd=folder)
        binutils("objcopy", *arguments, name, cwd=folder)
    return make


def assembled(source):
    def make(archive, member):
        with open(member + ".s", "w") as f:
            f.write(source)
        binutils("as", member + ".s", "-o", member)
    return make


# A compile unit whose name the link decides: its offset in .debug_line_str
# is relocated against a weak symbol, not the section's own, so the offset in
# place (0) is another file's name.
NAME_THROUGH_A_WEAK_SYMBOL = """
        .section .debug_abbrev,"dr"
.Labbreviations:
        .uleb128 1, 0x11            # DW_TAG_compile_unit
        .byte 0                     # without children
        .uleb128 0x03, 0x1f         # DW_AT_name, DW_FORM_line_strp
        .byte 0, 0, 0
        .section .debug_info,"dr"
        .long 2f - 1f
1:      .short 5                    # DWARF 5
        .byte 1, 4                  # DW_UT_compile, 4-byte addresses
        .secrel32 .Labbreviations
        .uleb128 1
        .secrel32 unit_name
2:
        .section .debug_line_str,"dr"
        .asciz "./mingw-w64-crt/misc/another.c"
        .weak unit_name
unit_name:
        .asciz "./mingw-w64-crt/stdio/mingw_pformat.c"
"""


class Copy:
    """A copy of the release, and of the build folder as the checks read it
    (each tree's link maps and compile commands), that a flaw may change;
    gone afterwards."""

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-flaw.")
        self.release = os.path.join(self.work, "release")
        shutil.copytree(made["release"], self.release)
        self.build = os.path.join(self.work, "build")
        for preset in trees.PROCESSORS.values():
            shutil.copytree(os.path.join(BUILD, preset, "link-maps"), os.path.join(self.build, preset, "link-maps"))
            shutil.copy(os.path.join(BUILD, preset, "compile_commands.json"), os.path.join(self.build, preset))
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.work, ignore_errors=True)


class FlawedReleaseTest(unittest.TestCase):
    def test_the_release_as_made_passes(self):
        with Copy() as copy:
            self.assertEqual(review_says(copy.release, copy.build, made["attribution"]), [])

    def test_each_flaw_is_caught_and_named(self):
        for what, flaw, changes_maps in FLAWS:
            with self.subTest(what), Copy() as copy:
                says = flaw(copy.release, copy.build)
                problems = "\n".join(review_says(copy.release, copy.build,
                                            None if changes_maps else made["attribution"]))
                self.assertIn(says, problems, f"{what}: the checks said:\n{problems}")
                print(f"caught: {what}: {says}")

    def test_the_same_program_with_the_stack_protector_uses_the_guard(self):
        with Copy() as copy:
            built = compile_program(copy.build, "windows", "Relauncher", ["-fstack-protector-strong"])
            found = dict((rule, (met, why)) for rule, met, why in protections.rules(
                "x86/Relauncher.exe", built, dict(bill_of_materials.link_maps(copy.release, copy.build))["x86/Relauncher.exe"],
                signed=False))
            self.assertEqual(found["stack-protector"],
                             (True, "each of its own objects compiled with -fstack-protector-strong (1)"))
            self.assertEqual(found["stack-guard"], (True, "the guard is used by each of its own objects that has a "
                                                          "function the flag guards (1 of 1)"))


class AttributionTest(unittest.TestCase):
    """What stops the notices and the bill of materials from being made."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-attribution.")
        self.maps = bill_of_materials.link_maps(made["release"], BUILD)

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

    @contextlib.contextmanager
    def copyright_changed(self, change):
        """The copyright file of mingw-w64-i686-dev as CHANGE makes it, in
        the place of the package's own while inside."""
        package = "mingw-w64-i686-dev"
        fixture = os.path.join(self.work, "copyright")
        with open(fixture, "w", encoding="utf-8") as f:
            f.write(change(read_file(bill_of_materials.copyright_path(package), encoding="utf-8")))
        saved_path = bill_of_materials.copyright_path
        bill_of_materials.copyright_path = lambda name: fixture if name == package else saved_path(name)
        bill_of_materials.forget_copyright_files()
        try:
            yield fixture
        finally:
            bill_of_materials.copyright_path = saved_path
            bill_of_materials.forget_copyright_files()

    def test_a_source_file_no_paragraph_covers_is_named(self):
        # Without the catch-all paragraph, the import libraries' .def files
        # are covered by none.
        def without_catch_all(text):
            start = text.index("Files: *\n")
            return text[:start] + text[text.index("\n\n", start) + 2:]
        with self.copyright_changed(without_catch_all):
            said = self.attribute_with("x86/Relauncher.exe", lambda text: text)
        self.assertRegex(said, r"x86/Relauncher\.exe: lib\w+\.a\(\w+\.o\): no paragraph of .*copyright "
                               r"covers its source file mingw-w64-crt/lib-common/\w+\.def")

    @contextlib.contextmanager
    def file_damaged(self, case, base, damage):
        """A copy of the file BASE of x86/Relauncher.exe's link as DAMAGE
        makes it, in a folder of its own (CASE), in the map's place of the
        file; the bill takes it for a file of the original's package."""
        program = "x86/Relauncher.exe"
        spelled = next(f for f, _ in bill_of_materials.read_link_map(dict(self.maps)[program])[0]
                       if os.path.basename(f) == base)
        copy = os.path.join(self.work, case, base)
        os.makedirs(os.path.dirname(copy))
        shutil.copy(spelled, copy)
        damage(copy)
        saved = bill_of_materials.debian_packages

        def packages(files):
            owners = saved({spelled if f == copy else f for f in files})
            return {**owners, copy: owners[spelled]} if copy in files else owners
        bill_of_materials.debian_packages = packages
        try:
            yield lambda text: text.replace(spelled, copy), os.path.realpath(copy)
        finally:
            bill_of_materials.debian_packages = saved

    # A file of the link damaged, and what stops the bill, naming the file
    # ({file}), the member where objdump's words do not, and what objdump
    # said. Read without its exit code and its warnings, objdump's text said
    # of the first four "no source file is known" (of the member objdump
    # stopped at), without the file or what is wrong; of the next three it
    # read the name as "", "<offset is too big>" and another file's, all
    # under the copyright file's "Files: *": mingw_pformat.c under ZPL-2.1,
    # without its own Lucent and Keith-Marshall paragraphs, and no error. A
    # member without debug information is still one whose source is not known.
    DAMAGED = [
        ("a member cut short", "libmingwex.a", cut_in(PFORMAT),
         "{file}: objdump cannot read it (exit 1): " + PFORMAT + ": file format not recognized"),
        ("no archive", "libmingwex.a", not_an_archive, "{file}: objdump cannot read it (exit 1): {file}: file format "
                                                      "not recognized"),
        ("an object file cut short", "crt2u.o", cut_at(2000),
         "{file}: objdump cannot read it (exit 1): {file}: file format not recognized"),
        ("a member without its abbreviations", "libmingwex.a",
         member_replaced(PFORMAT, objcopied("--update-section", ".debug_abbrev=contents", contents=b"\0")),
         "{file}(" + PFORMAT + "): objdump cannot read it (exit 0): Warning: DIE at offset 0xc refers to abbreviation "
                               "number 57 which does not exist"),
        ("a member whose unit's name is empty", "libmingwex.a",
         member_replaced(PFORMAT, objcopied("--update-section", ".debug_line_str=contents", contents=b"\0")),
         "{file}(" + PFORMAT + "): the compile unit has no name objdump can read ('')"),
        ("a member whose unit's name is past its section", "libmingwex.a",
         member_replaced(PFORMAT, objcopied("--update-section", ".debug_line_str=contents")),
         "{file}(" + PFORMAT + "): objdump cannot read it (exit 0): Warning: DW_FORM_line_strp offset too big: 0"),
        ("a member whose unit's name the link decides", "libmingwex.a",
         member_replaced(PFORMAT, assembled(NAME_THROUGH_A_WEAK_SYMBOL)),
         "{file}(" + PFORMAT + "): the offset at byte 13 of .debug_info is relocated against the symbol unit_name"),
        ("a member without debug information", "libmingwex.a", member_replaced(PFORMAT, objcopied("--strip-debug")),
         "x86/Relauncher.exe: libmingwex.a(" + PFORMAT + "): no source file is known for it"),
    ]

    def test_a_file_that_does_not_read_is_named(self):
        for case, (what, base, damage, says) in enumerate(self.DAMAGED):
            with self.subTest(what), self.file_damaged(str(case), base, damage) as (change_map, copy):
                said = self.attribute_with("x86/Relauncher.exe", change_map)
                self.assertIn(says.format(file=copy), said)

    def test_an_objdump_that_fails_saying_nothing_stops_the_bill(self):
        stand_in = os.path.join(self.work, "bin", "i686-w64-mingw32-objdump")
        write_program(stand_in, "#!/bin/sh\nexit 1\n")
        bill_of_materials.unit_names.cache_clear()
        with mock.patch.dict(os.environ, PATH=os.path.dirname(stand_in) + os.pathsep + os.environ["PATH"]), \
                self.assertRaises(bill_of_materials.ReviewError) as raised:
            bill_of_materials.attribute([("x86/Relauncher.exe", dict(self.maps)["x86/Relauncher.exe"])])
        bill_of_materials.unit_names.cache_clear()
        self.assertRegex(str(raised.exception), r"^x86/Relauncher\.exe: \S+: objdump cannot read it \(exit 1\)$")

    # gdtoa's paragraph under another licence name, and what the bill makes
    # of it: gdtoa's licence, or what stops it (naming the copyright file).
    LICENCE_NAMES = [
        ("Lucnet", "stops", "{copyright}: the licence 'Lucnet' is neither an SPDX id nor one of the Debian names"),
        ("GPL-3+", "licence", "GPL-3.0-or-later"),
        ("GPL-3+ with GCC-exception-3.1 exception", "licence", "GPL-3.0-or-later WITH GCC-exception-3.1"),
        ("GPL-3+ with OpenSSL exception", "stops",
         "{copyright}: the exception 'OpenSSL' of the licence 'GPL-3+ with OpenSSL exception' is not one SPDX knows"),
    ]

    def test_each_licence_name_of_a_copyright_file(self):
        program = "x86/Relauncher.exe"
        for name, outcome, says in self.LICENCE_NAMES:
            with self.subTest(name), self.copyright_changed(
                    lambda text: text.replace("License: Lucent\n", f"License: {name}\n", 1)) as fixture:
                try:
                    attribution = bill_of_materials.attribute([(program, dict(self.maps)[program])])
                    gdtoa = attribution[program]["gdtoa@mingw-w64-i686-dev"]
                    said = ("licence", " AND ".join(sorted(gdtoa["licences"])))
                except bill_of_materials.ReviewError as error:
                    said = ("stops", str(error))
                self.assertEqual(said[0], outcome, said[1])
                if outcome == "licence":
                    self.assertEqual(said[1], says)
                else:
                    self.assertIn(says.format(copyright=fixture), said[1])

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
