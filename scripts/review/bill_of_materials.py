"""What the release's programs are made of, read from their link maps: each
piece's component and Debian package, and the licence its package's copyright
file gives the piece's source file. Of that come THIRD-PARTY-NOTICES.txt, the
CycloneDX 1.5 bill of materials, and the check of a release against both.
"""

import datetime
import difflib
import functools
import glob
import json
import os
import pathlib
import re
import textwrap
import uuid
from collections import namedtuple

from debian import copyright as dep5
from license_expression import (ExpressionError, LicenseWithExceptionSymbol, combine_expressions,
                                get_spdx_licensing)

from workshop import commands, trees
from workshop.files import read_text, sha256


class ReviewError(Exception):
    pass


# Components: the first rule whose file and member stem match names a piece's
# (lib32_libmingwex_a-gdtoa.o -> gdtoa). Its licence is read per file, but for
# GCC's libraries, whose copyright file is not machine-readable.

IMPORT_LIBRARIES = r"lib(kernel32|user32|shell32|advapi32|ole32|msvcrt)\.a"

RULES = [
    # gdtoa: the number conversions under printf's %e, %f and %g.
    (r"libmingwex\.a", r"dmisc|gdtoa|gmisc|misc|g__fmt|g_dfmt|g_ffmt|g_xfmt|gethex|hd_init|hexnan|smisc|strtodg|strtof|strtopx|sum|ulp", "gdtoa"),
    # mingw-w64's own printf family, which the C++ library uses.
    (r"libmingwex\.a", r"mingw_(pformatw?|v?sn?printfw?|v?sprintfw?)", "mingw-w64-printf"),
    # The rest of libmingwex.a one member at a time: anything new is looked at.
    (r"libmingwex\.a", r"mingw_matherr|strnlen|wcsnlen", "mingw-w64-runtime"),
    (r"libmingw32\.a|crt2u?\.o|" + IMPORT_LIBRARIES, r".*", "mingw-w64-runtime"),
    (r"libpthread\.a|libwinpthread\.a", r".*", "winpthreads"),
    (r"libgcc\.a|libgcc_eh\.a|crtbegin\.o|crtend\.o", r".*", "libgcc"),
    (r"libstdc\+\+\.a", r".*", "libstdc++"),
    (r"libssp\.a|libssp_nonshared\.a", r".*", "libssp"),
]
MEMBER_BUILD_PREFIX = re.compile(r"^(lib(32|64)_lib\w+?_a-|libwinpthread_la-)|\.o(bj)?$")
IMPORT_STUB = re.compile(r"lib\w+?(h|t|s\d+)|d\d+")   # an import library's head, tail and entries

# GCC's licence, and the first and last line of each passage its notice quotes.
GCC_RUNTIME = {"licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
               "passages": (("The following runtime libraries are licensed under the terms of the", "- libvtv"),
                            ("GCC RUNTIME LIBRARY EXCEPTION", "requirements of the license of GCC."))}
COMPONENTS = {
    "mingw-w64-runtime": {"title": "mingw-w64 runtime", "what": "start-up code, thread-local storage, "
                          "pseudo-relocations, the msvcrt glue and the import libraries"},
    "gdtoa": {"title": "gdtoa (in mingw-w64's libmingwex)",
              "what": "David M. Gay's floating-point conversions, used by printf"},
    "mingw-w64-printf": {"title": "mingw-w64 printf (mingw_pformat and its callers)",
                         "what": "the printf family that the C++ library calls"},
    "winpthreads": {"title": "winpthreads (mingw-w64)",
                    "what": "POSIX threads on Windows, which the posix thread model of the C++ and gcc runtimes uses"},
    "libgcc": {"title": "libgcc (GCC)", **GCC_RUNTIME,
               "what": "gcc's support routines, the unwinder and the start-up objects crtbegin.o and crtend.o"},
    "libstdc++": {"title": "libstdc++ (GCC)", "what": "the C++ standard library", **GCC_RUNTIME},
    "libssp": {"title": "libssp (GCC)", **GCC_RUNTIME,
               "what": "the stack protector's guard and failure handler, and the checked string functions"},
}


LICENSING = get_spdx_licensing()
# Debian's licence names that SPDX has no id for, as the linked files' copyright
# files write them, and no more: any other stops the release until it is read.
DEBIAN_NAMES = {
    "expat": "MIT",                                   # Debian's name for the MIT text
    "public-domain": "LicenseRef-public-domain",      # mingw-w64's start-up code, printf
    "Lucent": "LicenseRef-Lucent",                    # gdtoa's permission notice
    "Keith-Marshall": "LicenseRef-Keith-Marshall",    # mingw-w64's printf
}
QUOTED_REFS = {ref for ref in DEBIAN_NAMES.values() if ref.startswith("LicenseRef-")}
# Debian writes "GPL-3+ with GCC-exception-3.1 exception" where SPDX writes
# "GPL-3.0-or-later WITH GCC-exception-3.1": the last word goes.
DEBIAN_EXCEPTION = re.compile(r"(\bwith\s+\S+)\s+exception\b", re.IGNORECASE)


def check_expression(expression, where):
    """Raises ReviewError unless EXPRESSION is SPDX of known ids, quoted LicenseRefs."""
    malformed = f"{where}: the licence expression {expression!r} is malformed"
    try:
        info = LICENSING.validate(expression, strict=True)
        problems = [e for e in info.errors if not e.startswith("Unknown license key")]
        problems += [] if expression.strip() else ["empty"]
        if not problems:
            # A LicenseRef the licence list happens to know (scancode's) is no
            # more quoted in the notices than a made-up one.
            keys = LICENSING.license_keys(LICENSING.parse(expression))
            problems = [f"unknown licence {k!r}" for k in dict.fromkeys(
                info.invalid_symbols + [k for k in keys if k.startswith("LicenseRef-")]) if k not in QUOTED_REFS]
    except (ExpressionError, AttributeError, TypeError) as error:   # not a string, or what validate let through
        raise ReviewError(f"{malformed} ({error})") from None
    if problems:
        raise ReviewError(f"{malformed}: " + "; ".join(problems))


def spdx_id(package, name):
    """The SPDX id of one licence name of a package's copyright file."""
    if name in DEBIAN_NAMES:
        return DEBIAN_NAMES[name]
    # Debian's GPL-3+ is SPDX's GPL-3.0+, that is GPL-3.0-or-later.
    for candidate in dict.fromkeys([name, re.sub(r"-(\d+)\+$", r"-\1.0+", name)]):
        info = LICENSING.validate(candidate, strict=True)
        if not info.errors and not info.normalized_expression.startswith("LicenseRef-"):
            return info.normalized_expression
    raise ReviewError(f"{copyright_path(package)}: the licence {name!r} is neither an SPDX id nor one of the "
                      "Debian names that bill_of_materials.DEBIAN_NAMES maps: read its text, then add it there")


def debian_expression(package, synopsis):
    """A copyright file's licence synopsis, parsed with Debian's names."""
    try:
        return LICENSING.parse(DEBIAN_EXCEPTION.sub(r"\1", synopsis), simple=True)
    except ExpressionError as error:
        raise ReviewError(f"{copyright_path(package)}: cannot read the licence {synopsis!r} ({error})") from None


def spdx_of_synopsis(package, synopsis):
    """A licence synopsis ("GPL-3+ with GCC-exception-3.1 exception") in SPDX."""
    parsed = debian_expression(package, synopsis)
    spdx = {}
    for symbol in LICENSING.license_symbols(parsed, unique=True, decompose=False):
        if isinstance(symbol, LicenseWithExceptionSymbol):
            exception = LICENSING.known_symbols_lowercase.get(symbol.exception_symbol.key.lower())
            if exception is None or not exception.is_exception:
                raise ReviewError(f"{copyright_path(package)}: the exception {symbol.exception_symbol.key!r} of the "
                                  f"licence {synopsis!r} is not one SPDX knows")
            spdx[symbol] = LICENSING.parse(f"{spdx_id(package, symbol.license_symbol.key)} WITH {exception.key}")
        else:
            spdx[symbol] = LICENSING.parse(spdx_id(package, symbol.key))
    return str(parsed.subs(spdx, simplify=False))


def conjunction(expressions):
    """All of EXPRESSIONS, each term once, in the same order for the same terms."""
    return str(combine_expressions(sorted(expressions), licensing=LICENSING).simplify())


# A piece of a link: the file as its map names it, its base name, its archive
# member (None for an object file), its stem, its component, its objdump.
Piece = namedtuple("Piece", "file base member stem component objdump")
# What follows each heading of a link map: members, loaded files, or neither.
MAP_SECTIONS = {"Archive member included": "members", "Linker script and memory map": "load",
                "Discarded input sections": None, "Memory Configuration": None,
                "Allocating common symbols": None, "Cross Reference Table": None}
OBJDUMPS = {"pei-i386": "i686-w64-mingw32-objdump", "pei-x86-64": "x86_64-w64-mingw32-objdump"}


def read_link_map(path):
    """([(file, archive member or None)] in map order, its objdump) of a program."""
    pieces, output, section = [], None, None
    for line in pathlib.Path(path).read_text(encoding="utf-8", errors="replace").splitlines():
        heading = next((h for h in MAP_SECTIONS if line.startswith(h)), None)
        if heading:
            section = MAP_SECTIONS[heading]
        elif line.startswith("OUTPUT("):
            output = line.rstrip(")").split()[-1]
        elif section == "members" and line and not line[0].isspace():
            m = re.fullmatch(r"(.*)\(([^()]*)\)", line.split(" ")[0])
            if not m:
                raise ReviewError(f"{path}: cannot read the archive member line {line!r}")
            pieces.append(m.groups())
        elif section == "load" and line.startswith("LOAD "):
            loaded = line[5:].strip()
            if loaded != "dll stuff" and not loaded.endswith(".a"):
                pieces.append((loaded, None))
    if not any(member is None for _, member in pieces):
        raise ReviewError(f"{path}: no LOAD lines: not a link map of GNU ld")
    if output not in OBJDUMPS:
        raise ReviewError(f"{path}: the map's OUTPUT line names no Windows program of x86 or x64 ({output})")
    return pieces, OBJDUMPS[output]


def is_own(file):
    return not os.path.isabs(file)


def link_maps(release, build):
    """[(program, its link map)] of RELEASE's programs, in BUILD's trees."""
    return [(f"{processor}/{os.path.basename(path)}",
             os.path.join(build, preset, "link-maps", os.path.basename(path)[:-4] + ".map"))
            for processor, preset in trees.PROCESSORS.items()
            for path in sorted(glob.glob(os.path.join(glob.escape(release), processor, "*.exe")))]


@functools.lru_cache(maxsize=None)
def unit_names(path, objdump):
    """{member (None for an object file): its first DWARF compile unit's name};
    what objdump cannot read or warns of, or a name the link decides, stops it."""
    tool, archive = f"{os.path.basename(objdump)}: ", False

    def dump(*options):
        # Line-buffered, objdump's warnings come where they arise.
        done = commands.capture(f"reading {path}", ["stdbuf", "-oL", objdump, *options, path], check=False,
                                stderr=commands.STDOUT)
        member = None
        for line in done.stdout.splitlines():
            header = re.match(r"(\S.*?):\s+file format ", line)
            member = header.group(1) if header else member
            if tool in line:   # a warning may cut into a line
                said = line.split(tool, 1)[1]
                # A warning is of the member being read; an error names it.
                where = f"({member})" if member and archive and said.startswith("Warning") else ""
                raise ReviewError(f"{path}{where}: objdump cannot read it (exit {done.returncode}): {said}")
            yield member, line
        if done.returncode:
            raise ReviewError(f"{path}: objdump cannot read it (exit {done.returncode})")

    names, in_info, in_unit = {}, False, False
    for member, line in dump("-r"):
        archive |= line.startswith("In archive ")
        in_info = line == "RELOCATION RECORDS FOR [.debug_info]:" or in_info and not line.startswith("RELOCATION")
        relocated = in_info and re.fullmatch(r"([0-9a-f]+) +\S*(?i:secrel)\S* +([^.\s]\S*)", line)
        if relocated:
            raise ReviewError(f"{path}({member}): the offset at byte {int(relocated.group(1), 16)} of .debug_info "
                              f"is relocated against the symbol {relocated.group(2)}, not its section's own: where it "
                              "points depends on the link")
    for member, line in dump("--dwarf=info", "--dwarf-depth=1"):
        member = member if archive else None
        if "(DW_TAG_compile_unit)" in line:
            in_unit = member not in names
        elif in_unit and re.match(r"\s*<\w+>\s+DW_AT_name\s", line):
            name = re.sub(r"^\([^)]*\):", "", line.split(":", 1)[1].strip()).strip()
            # An empty name would be covered by a copyright file's "Files: *".
            if not name or name.startswith("<"):
                raise ReviewError(f"{path}({member}): the compile unit has no name objdump can read ({name!r})")
            names[member], in_unit = name.removeprefix("./"), False
    return names


def debian_packages(linked):
    """{file: (package, version, architecture)} of LINKED, asked at once:
    dpkg-query reads every file list each time."""
    real = {f: os.path.realpath(f) for f in linked}
    found = commands.capture("asking dpkg", ["dpkg-query", "-S", *sorted(set(real.values()))], check=False)
    owner = {path.strip(): package.split(",")[0].strip()
             for package, _, path in (line.partition(": ") for line in found.stdout.splitlines())}
    missing = sorted(r for r in real.values() if r not in owner)
    if missing:
        raise ReviewError("these files belong to no installed Debian package: " + " ".join(missing))
    shown = commands.output("asking dpkg", ["dpkg-query", "-W", "-f", "${Package} ${Version} ${Architecture}\n",
                                            *sorted(set(owner.values()))])
    versions = {fields[0]: tuple(fields) for fields in map(str.split, shown.splitlines())}
    return {f: versions[owner[r]] for f, r in real.items()}


def copyright_path(package):
    path = f"/usr/share/doc/{package}/copyright"
    if not os.path.isfile(path):
        raise ReviewError(f"the package {package} has no copyright file at {path}")
    return path


@functools.lru_cache(maxsize=None)
def machine_readable(package):
    """The package's copyright file as python3-debian reads it; None where free-form."""
    with open(copyright_path(package), encoding="utf-8") as f:
        try:
            return dep5.Copyright(f)
        except dep5.NotMachineReadableError:
            return None


def forget_copyright_files():
    """Drops what was read of the copyright files, for a test that changes one."""
    for cached in (machine_readable, passages_notice, paragraphs_for, unit_names):
        cached.cache_clear()


def indented(text):
    return "\n".join(f" {line}" if line.strip() else " ." for line in text.splitlines())


# What a notice quotes: a paragraph of a machine-readable copyright file but
# its Files field, which differs with what it covers; or passages (text only).
Notice = namedtuple("Notice", "copyright synopsis text")


@functools.lru_cache(maxsize=None)
def passages_notice(package, passages):
    path = copyright_path(package)
    lines = pathlib.Path(path).read_text(encoding="utf-8").splitlines()
    texts = []
    for first, last in passages:
        try:
            start = next(i for i, line in enumerate(lines) if line.strip() == first or line.startswith(first))
            end = next(i for i in range(start, len(lines)) if last in lines[i])
        except StopIteration:
            raise ReviewError(f"{path} no longer holds the passage that starts {first!r}") from None
        texts.append("\n".join(lines[start:end + 1]))
    return "\n\n".join(texts)


def licences_of(piece, package, program):
    """[(SPDX expression, notice, matching patterns)] of a linked piece."""
    component = COMPONENTS[piece.component]
    if machine_readable(package) is None:
        if "passages" not in component:
            raise ReviewError(f"{program}: {describe(piece)}: the copyright file of {package} is not "
                              "machine-readable, and no rule gives its licence")
        return [(component["licence"], Notice(None, None, passages_notice(package, component["passages"])), ())]
    try:
        source = unit_names(piece.file, piece.objdump).get(piece.member)
    except ReviewError as error:
        raise ReviewError(f"{program}: {error}") from None
    if source is None and re.fullmatch(IMPORT_LIBRARIES, piece.base) and IMPORT_STUB.fullmatch(piece.stem or ""):
        # dlltool makes an import library's entries, which carry no debug
        # information, from its .def file: in lib-common/, or in lib32/ and
        # lib64/ under the same paragraph.
        source = f"mingw-w64-crt/lib-common/{piece.base[3:-2]}.def"
    if source is None:
        raise ReviewError(f"{program}: {describe(piece)}: no source file is known for it, so its licence "
                          f"cannot be read from {copyright_path(package)}")
    found = paragraphs_for(package, source)
    if not found:
        raise ReviewError(f"{program}: {describe(piece)}: no paragraph of {copyright_path(package)} "
                          f"covers its source file {source}")
    return found


@functools.lru_cache(maxsize=None)
def paragraphs_for(package, source):
    """What licences_of answers for a source file: the paragraph that covers it
    (the last that matches), after any other that names that very file, which
    its maintainer meant for it too; [] where none covers it."""
    copyright_file = machine_readable(package)
    covering = copyright_file.find_files_paragraph(source)
    if covering is None:
        return []
    found = []
    for paragraph in [p for p in copyright_file.all_files_paragraphs()
                      if source in p.files and p is not covering] + [covering]:
        licence = paragraph.license
        spdx, text = spdx_of_synopsis(package, licence.synopsis), licence.text
        if not text.strip():   # the text is in a License paragraph of its own
            standalone = {p.license.synopsis: p.license.text for p in copyright_file.all_license_paragraphs()}
            # As License paragraphs name them: "GPL-3+ with X exception" whole.
            names = [f"{s.license_symbol.key} with {s.exception_symbol.key} exception"
                     if isinstance(s, LicenseWithExceptionSymbol) else s.key
                     for s in LICENSING.license_symbols(debian_expression(package, licence.synopsis), decompose=False)]
            missing = [n for n in names if n not in standalone]
            if missing:
                raise ReviewError(f"{copyright_path(package)}: no text for the licence {', '.join(missing)}")
            text = "\n\n".join(standalone[n] for n in names)
        matched = tuple(p for p in paragraph.files if dep5.globs_to_re([p]).match(source))
        found.append((spdx, Notice(paragraph.copyright, licence.synopsis, text), matched))
    return found


def describe(piece):
    return f"{piece.base}({piece.member})" if piece.member else piece.file


def linked_pieces(program_maps):
    """{program: [Piece]} of the toolchain's pieces of each link; ReviewError
    names every piece that no rule attributes."""
    named = {}
    for program, map_path in program_maps:
        pieces, objdump = read_link_map(map_path)
        named[program] = []
        for file, member in pieces:
            if is_own(file):
                continue
            base = os.path.basename(file)
            stem = MEMBER_BUILD_PREFIX.sub("", member) if member else None
            name = next((c for f, m, c in RULES
                         if re.fullmatch(f, base) and (member is None or re.fullmatch(m, stem))), None)
            named[program].append(Piece(file, base, member, stem, name, objdump))
    unattributed = [f"{program}: {describe(piece)}" for program, pieces in named.items()
                    for piece in pieces if piece.component is None]
    if unattributed:
        raise ReviewError("no component for these pieces of the link (add a rule once their licence is known): "
                          + "; ".join(unattributed))
    return named


def attribute(program_maps):
    """{program: {"name@package": entry}} of [(program, its link map)], an entry
    {"name", "package", "version", "arch", "pieces": {base: [stems]}, "licences":
    {SPDX}, "notices": {Notice: {"patterns": {...}, "covers": {base: {stems}}}}};
    ReviewError names each piece whose licence cannot be read."""
    named = linked_pieces(program_maps)
    owners = debian_packages({piece.file for pieces in named.values() for piece in pieces})
    attribution = {}
    for program, pieces in named.items():
        attribution[program] = components = {}
        for piece in pieces:
            package, version, arch = owners[piece.file]
            entry = components.setdefault(f"{piece.component}@{package}", {
                "name": piece.component, "package": package, "version": version, "arch": arch,
                "pieces": {}, "notices": {}, "licences": set()})
            entry["pieces"].setdefault(piece.base, []).extend([piece.stem] if piece.stem is not None else [])
            for licence, notice, patterns in licences_of(piece, package, program):
                check_expression(licence, f"{program}: {describe(piece)}")
                entry["licences"].add(licence)
                quoted = entry["notices"].setdefault(notice, {"patterns": set(), "covers": {}})
                quoted["patterns"].update(patterns)
                quoted["covers"].setdefault(piece.base, set()).update([piece.stem] if piece.stem else [])
    return attribution


def all_components(attribution):
    """{"name@package": entry} of every program, sorted, with all their licences."""
    merged = {}
    for components in attribution.values():
        for key, entry in components.items():
            merged.setdefault(key, {**entry, "licences": set()})["licences"] |= entry["licences"]
    return dict(sorted(merged.items()))


def describe_pieces(pieces):
    parts = []
    for base, stems in sorted(pieces.items()):
        if not stems:
            parts.append(base)
        elif re.fullmatch(IMPORT_LIBRARIES, base) and all(IMPORT_STUB.fullmatch(s) for s in stems):
            parts.append(f"{base} (import library, {len(stems)} entries)")
        else:
            code = sorted(set(s for s in stems if not IMPORT_STUB.fullmatch(s)))
            stubs = len(set(stems)) - len(code)
            parts.append(f"{base} ({' '.join(code)}{f', {stubs} import entries' if stubs else ''})")
    return parts


RULE = "=" * 76
TIMESTAMP = "%Y-%m-%dT%H:%M:%SZ"   # of the bill
NOTICES_OPENING = """\
The programs of this release are statically linked with parts of the
toolchain's runtime libraries. This file gives, for each such part,
which program holds it, and the notices their licences ask for: each
paragraph of the Debian package's copyright file that covers a file
linked into a program, with the files it covers. It is made from the
programs' own link maps when the release is made.
Relauncher itself is under the MIT licence (LICENSE.txt).

Which program holds which component:"""


def component_notices(attribution, keys):
    """[(text, covers line)] of the component of KEYS (one per package): each
    text quoted once, with what it covers in each package."""
    quoted = {}
    for key in keys:
        for entry in (components[key] for components in attribution.values() if key in components):
            for notice, found in entry["notices"].items():
                into = quoted.setdefault(notice, {"patterns": set(), "covers": {}})
                into["patterns"] |= found["patterns"]
                covers = into["covers"].setdefault(entry["package"], {})
                for base, stems in found["covers"].items():
                    covers.setdefault(base, set()).update(stems)
    out = []
    for notice, found in quoted.items():
        text = notice.text
        if notice.synopsis is not None:
            copyright_lines = notice.copyright.splitlines() or [""]
            text = "\n".join([f"Files: {' '.join(sorted(found['patterns']))}", f"Copyright: {copyright_lines[0]}",
                              *(f" {line}" for line in copyright_lines[1:]), f"License: {notice.synopsis}",
                              indented(text)])
        covers = "; ".join(f"in {package}: " + ", ".join(describe_pieces(covered))
                           for package, covered in sorted(found["covers"].items()))
        out.append((text, textwrap.fill(f"Covers, {covers}", width=76, subsequent_indent="  ",
                                        break_long_words=False, break_on_hyphens=False)))
    return sorted(out, key=lambda item: item[1])


def notices(version, attribution):
    """THIRD-PARTY-NOTICES.txt of the release VERSION, whose links ATTRIBUTION gives."""
    by_name = {}
    for key, entry in all_components(attribution).items():
        by_name.setdefault(entry["name"], {})[key] = entry
    out = [f"Third-party notices for Relauncher {version}", "", *NOTICES_OPENING.splitlines()]
    width = max(len(p) for p in attribution)
    for program, components in attribution.items():
        names = sorted({c["name"] for c in components.values()})
        out.append(f"  {program.ljust(width)}  {', '.join(COMPONENTS[n]['title'].split(' (')[0] for n in names)}")
    for name, entries in sorted(by_name.items()):
        component = COMPONENTS[name]
        out += ["", RULE, component["title"], RULE,
                f"What it is: {component['what']}.",
                f"Licence (SPDX): {conjunction(set().union(*(e['licences'] for e in entries.values())))}",
                "From: " + ", ".join(f"Debian package {e['package']} {e['version']}" for e in entries.values())]
        for key in entries:
            # Programs that hold the same pieces share one list.
            held = {}
            for program, components in attribution.items():
                if key in components:
                    held.setdefault(tuple(describe_pieces(components[key]["pieces"])), []).append(program)
            for pieces, holders in held.items():
                out += [f"In {', '.join(holders)}:", *(f"  {piece}" for piece in pieces)]
        for text, covers in component_notices(attribution, entries):
            out += ["", covers, text]
    return "\n".join(out) + "\n"


def sbom(stage, version, epoch, attribution, leave_out, source_note=None):
    """The bill (JSON) of the files in STAGE but LEAVE_OUT and of ATTRIBUTION."""
    files = sorted({os.path.relpath(os.path.join(folder, name), stage)
                    for folder, _, names in os.walk(stage) for name in names} - set(leave_out))
    hashes = {f: sha256(os.path.join(stage, f)) for f in files}
    components = [{"type": "file", "bom-ref": f"file:{f}", "name": f,
                   "hashes": [{"alg": "SHA-256", "content": hashes[f]}]} for f in files]
    os_release = {k: v.strip('"') for k, _, v in (line.strip().partition("=") for line in
                                                  read_text("/etc/os-release", "").splitlines())}
    distro = f"{os_release.get('ID', 'debian')}-{os_release.get('VERSION_ID', '')}".rstrip("-")
    for key, entry in all_components(attribution).items():
        component, licence = COMPONENTS[entry["name"]], conjunction(entry["licences"])
        check_expression(licence, key)
        purl = (f"pkg:deb/debian/{entry['package']}@{entry['version'].replace('+', '%2B').replace(':', '%3A')}"
                f"?arch={entry['arch']}&distro={distro}")
        components.append({
            "type": "library", "bom-ref": key, "name": entry["name"], "version": entry["version"],
            "description": f"{component['title']}: {component['what']}", "licenses": [{"expression": licence}],
            "purl": purl, "properties": [{"name": "relauncher:debian-package", "value": entry["package"]}]})
    dependencies = [{"ref": "relauncher", "dependsOn": [f"file:{f}" for f in files]}]
    for program, linked in attribution.items():
        if program not in hashes:
            raise ReviewError(f"{program} is not among the release's files")
        dependencies.append({"ref": f"file:{program}", "dependsOn": sorted(linked)})
    # A serial number of the content, so that the same release has the same one.
    serial = uuid.uuid5(uuid.NAMESPACE_URL, f"relauncher:{version}:" + ",".join(f"{f}={hashes[f]}" for f in files))
    metadata = {
        "timestamp": datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime(TIMESTAMP),
        "component": {"type": "application", "bom-ref": "relauncher", "name": "Relauncher", "version": version,
                      "description": "Windows restart tool for a self-contained application package",
                      "licenses": [{"expression": "MIT"}]},
    }
    if source_note:   # what the release was made from, where it is not what a commit holds
        metadata["properties"] = [{"name": "relauncher:source", "value": source_note}]
    bom = {"bomFormat": "CycloneDX", "specVersion": "1.5", "serialNumber": f"urn:uuid:{serial}", "version": 1,
           "metadata": metadata, "components": components, "dependencies": dependencies}
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def check(release, version, build, attribution=None):
    """Raises ReviewError naming what in a release's notices and bill its files
    and link maps (under BUILD, or their ATTRIBUTION) do not give."""
    attribution = attribution or attribute(link_maps(release, build))
    bill = f"Relauncher-{version}.cdx.json"
    said = pathlib.Path(release, "THIRD-PARTY-NOTICES.txt").read_text(encoding="utf-8").splitlines()
    made = notices(version, attribution).splitlines()
    problems = [f"THIRD-PARTY-NOTICES.txt, from line {i + 1}: {said[i:min(j, i + 3)]}, where the link maps give "
                f"{made[k:min(m, k + 3)]}"
                for tag, i, j, k, m in difflib.SequenceMatcher(None, said, made, autojunk=False).get_opcodes()
                if tag != "equal"]
    bom = json.loads(pathlib.Path(release, bill).read_text(encoding="utf-8"))
    stamp = datetime.datetime.strptime(bom.get("metadata", {}).get("timestamp", ""), TIMESTAMP)
    note = next((p["value"] for p in bom["metadata"].get("properties", []) if p["name"] == "relauncher:source"), None)
    remade = json.loads(sbom(release, version, int(stamp.replace(tzinfo=datetime.timezone.utc).timestamp()),
                             attribution, {bill}, note))
    problems += [f"{bill}: {p}" for p in json_differences(bom, remade)]
    if problems:
        raise ReviewError("; ".join(problems[:5]))


def json_differences(found, wanted, where=""):
    """Where the JSON value FOUND differs from WANTED; components by bom-ref."""
    if isinstance(found, list) and isinstance(wanted, list) and \
            all(isinstance(x, dict) and "bom-ref" in x for x in found + wanted):
        found, wanted = ({x["bom-ref"]: x for x in v} for v in (found, wanted))
        return [f"{where}: lists no {ref}" for ref in wanted if ref not in found] + \
               [f"{where}: lists {ref}, which the release does not hold" for ref in found if ref not in wanted] + \
               [p for ref in found if ref in wanted for p in json_differences(found[ref], wanted[ref], f"{where}/{ref}")]
    if isinstance(found, dict) and isinstance(wanted, dict):
        return [p for key in dict.fromkeys([*wanted, *found])
                for p in json_differences(found.get(key), wanted.get(key), f"{where}/{key}")]
    if isinstance(found, list) and isinstance(wanted, list) and len(found) == len(wanted):
        return [p for n, (a, b) in enumerate(zip(found, wanted)) for p in json_differences(a, b, f"{where}/{n}")]
    return [] if found == wanted else [f"{where}: {found!r}, where the release's files and link maps give {wanted!r}"]
