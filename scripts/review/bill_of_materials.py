"""What the release's programs are made of, read from their link maps.

Every program links parts of the toolchain's runtime statically. The link map
(ld -Map) names each archive member and object file that went into the
program. This script attributes each of them to a component and the Debian
package it came from, and reads the licence of each one on its own: the
source file it was built from (from its debug information, which Debian's
mingw-w64 archives keep) is looked up in the package's machine-readable
copyright file. It writes:

  notices  THIRD-PARTY-NOTICES.txt: for each component, the programs that hold
           it and what of it they hold, and every paragraph of the copyright
           files that covers something linked, with what it covers.
  sbom     a CycloneDX 1.5 JSON bill of materials: the release's files with
           SHA-256, the components with version, purl and the SPDX
           expression of what their linked files carry, and an edge from
           each program to each component it holds.
  check    compares a finished release with what the link maps say: every
           component has its notices and its SBOM entry, every licence
           expression parses, every LicenseRef's text is in the notices,
           every file has its hash.

A member that no rule attributes, or whose source file no paragraph covers,
or a licence name that is neither SPDX's nor in DEBIAN_NAMES, stops all
three and is named: its licence must be looked at before it ships.

Nothing here reads a clock or draws a random number: the same maps, packages,
files and SOURCE_DATE_EPOCH give the same bytes. The release (workshop.release)
writes the notices and the bill; a reviewer checks a release against the
link maps of the build trees that made it (build/, its windows and
windows64 trees):

  scripts/python -m review.bill_of_materials RELEASE VERSION BUILD
"""

import argparse
import datetime
import difflib
import functools
import glob
import json
import os
import re
import sys
import textwrap
import uuid
from typing import NamedTuple, Optional

from debian import copyright as dep5
from license_expression import (ExpressionError, LicenseWithExceptionSymbol, combine_expressions,
                                get_spdx_licensing)

from workshop import commands, trees
from workshop.files import sha256


class ReviewError(Exception):
    pass


# ---------------------------------------------------------------------------
# Components: which file and member of the link is which component. Ordered;
# the first rule whose file and member stem match wins. The member stem is
# the member's name without the build prefix mingw-w64 gives it
# (lib32_libmingwex_a-gdtoa.o -> gdtoa). The licence is not decided here but
# read per file, except for GCC's libraries, whose copyright file is not
# machine-readable.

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

GCC_RUNTIME_NOTICE = [
    # (first line, last line) of the passages quoted from GCC's copyright file.
    ("The following runtime libraries are licensed under the terms of the", "- libvtv"),
    ("GCC RUNTIME LIBRARY EXCEPTION", "requirements of the license of GCC."),
]
GCC_RUNTIME = {"licence": "GPL-3.0-or-later WITH GCC-exception-3.1", "passages": GCC_RUNTIME_NOTICE}

COMPONENTS = {
    "mingw-w64-runtime": {
        "title": "mingw-w64 runtime",
        "what": "start-up code, thread-local storage, pseudo-relocations, the msvcrt glue and the import libraries",
    },
    "gdtoa": {
        "title": "gdtoa (in mingw-w64's libmingwex)",
        "what": "David M. Gay's floating-point conversions, used by printf",
    },
    "mingw-w64-printf": {
        "title": "mingw-w64 printf (mingw_pformat and its callers)",
        "what": "the printf family that the C++ library calls",
    },
    "winpthreads": {
        "title": "winpthreads (mingw-w64)",
        "what": "POSIX threads on Windows, which the posix thread model of the C++ and gcc runtimes uses",
    },
    "libgcc": {
        "title": "libgcc (GCC)",
        "what": "gcc's support routines, the unwinder and the start-up objects crtbegin.o and crtend.o",
        **GCC_RUNTIME,
    },
    "libstdc++": {
        "title": "libstdc++ (GCC)",
        "what": "the C++ standard library",
        **GCC_RUNTIME,
    },
    "libssp": {
        "title": "libssp (GCC)",
        "what": "the stack protector's guard and failure handler, and the checked string functions",
        **GCC_RUNTIME,
    },
}

IMPORT_STUB = re.compile(r"lib\w+?(h|t|s\d+)|d\d+")   # an import library's head, tail and entries


def member_stem(member):
    stem = re.sub(r"\.o(bj)?$", "", member)
    return re.sub(r"^(lib(32|64)_lib\w+?_a-|libwinpthread_la-)", "", stem)


# ---------------------------------------------------------------------------
# Licence names and expressions.

LICENSING = get_spdx_licensing()
# The licence names of Debian's copyright format that SPDX has no id for, as
# the copyright files of what the release links write them. Exactly those:
# a name that is neither SPDX's nor here stops the release, so a new or
# mistyped name is read before it ships. The notices quote the text of each
# LicenseRef, and the check looks for it there.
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
    """Raises ReviewError unless EXPRESSION is a well-formed SPDX expression
    of ids SPDX knows and the LicenseRef ids of DEBIAN_NAMES."""
    try:
        info = LICENSING.validate(expression, strict=True)
        others = [e for e in info.errors if not e.startswith("Unknown license key")] + (
            [] if expression.strip() else ["empty"])
        if others:
            raise ReviewError(f"{where}: the licence expression {expression!r} is malformed: " + "; ".join(others))
        # A LicenseRef the licence list happens to know (scancode's) is no
        # more quoted in the notices than a made-up one.
        keys = LICENSING.license_keys(LICENSING.parse(expression))
    except (ExpressionError, AttributeError, TypeError) as error:   # not a string, or what validate let through
        raise ReviewError(f"{where}: the licence expression {expression!r} is malformed ({error})") from None
    unknown = [k for k in dict.fromkeys(info.invalid_symbols + [k for k in keys if k.startswith("LicenseRef-")])
               if k not in QUOTED_REFS]
    if unknown:
        raise ReviewError(f"{where}: the licence expression {expression!r} is malformed: "
                          + "; ".join(f"unknown licence {k!r}" for k in unknown))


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
    """A copyright file's licence synopsis parsed as it is written, its
    symbols Debian's names."""
    try:
        return LICENSING.parse(DEBIAN_EXCEPTION.sub(r"\1", synopsis), simple=True)
    except ExpressionError as error:
        raise ReviewError(f"{copyright_path(package)}: cannot read the licence {synopsis!r} ({error})") from None


def debian_names(package, synopsis):
    """The licence names of a synopsis as its copyright file names their
    License paragraphs ("GPL-3+ with GCC-exception-3.1 exception" whole)."""
    return [f"{s.license_symbol.key} with {s.exception_symbol.key} exception"
            if isinstance(s, LicenseWithExceptionSymbol) else s.key
            for s in LICENSING.license_symbols(debian_expression(package, synopsis), decompose=False)]


def spdx_of_synopsis(package, synopsis):
    """A copyright file's licence synopsis ("BSD-2-clause-NetBSD and ISC",
    "GPL-3+ with GCC-exception-3.1 exception") as an SPDX expression."""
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
    """One expression for everything in EXPRESSIONS, each term once, in the
    licence library's order (the same for the same terms)."""
    return str(combine_expressions(sorted(expressions), licensing=LICENSING).simplify())


# ---------------------------------------------------------------------------
# Link maps and the files they name.

class Piece(NamedTuple):
    file: str               # as the map names it
    base: str               # the archive's or object's file name
    member: Optional[str]   # the archive member, None for an object file
    stem: Optional[str]
    component: str
    objdump: str            # the one that reads the program's objects


def read_link_map(path):
    """(pieces, objdump) of one program: [(file, member or None)] in map
    order, archive members from the map's first section and object files
    from its LOAD lines (paths relative to the build tree are the project's
    own); and the objdump that reads the program's objects."""
    pieces, output = [], None
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    section = None
    for line in lines:
        if line.startswith("Archive member included"):
            section = "members"
            continue
        if line.startswith(("Discarded input sections", "Memory Configuration", "Allocating common symbols",
                            "Cross Reference Table")):
            section = None
            continue
        if line.startswith("Linker script and memory map"):
            section = "load"
            continue
        if line.startswith("OUTPUT("):
            output = line.rstrip(")").split()[-1]
        if section == "members" and line and not line[0].isspace():
            m = re.match(r"^(.*)\(([^()]*)\)$", line.split(" ")[0] if " " in line else line)
            if not m:
                raise ReviewError(f"{path}: cannot read the archive member line {line!r}")
            pieces.append((m.group(1), m.group(2)))
        elif section == "load" and line.startswith("LOAD "):
            loaded = line[5:].strip()
            if loaded != "dll stuff" and not loaded.endswith(".a"):
                pieces.append((loaded, None))
    if not any(member is None for _, member in pieces):
        raise ReviewError(f"{path}: no LOAD lines: not a link map of GNU ld")
    objdumps = {"pei-i386": "i686-w64-mingw32-objdump", "pei-x86-64": "x86_64-w64-mingw32-objdump"}
    if output not in objdumps:
        raise ReviewError(f"{path}: the map's OUTPUT line names no Windows program of x86 or x64 ({output})")
    return pieces, objdumps[output]


def is_own(file):
    return not os.path.isabs(file)


def link_maps(release, build):
    """[(program, its link map)] of the programs of the folder RELEASE, by
    processor (x86/, x64/), with the maps of the build trees under BUILD."""
    return [(f"{processor}/{os.path.basename(path)}",
             os.path.join(build, preset, "link-maps", os.path.basename(path)[:-4] + ".map"))
            for processor, preset in trees.PROCESSORS.items()
            for path in sorted(glob.glob(os.path.join(glob.escape(release), processor, "*.exe")))]


@functools.lru_cache(maxsize=None)
def unit_names(path, objdump):
    """{member (None for an object file): the name of its first DWARF compile
    unit} of an archive or object file, as objdump reads it. What objdump
    cannot read or warns of stops the review, and so does a name that the
    link decides: an offset into the strings relocated against a symbol
    other than its section's own."""
    def dump(*options):
        """objdump's lines, its warnings among them where they arise (its
        output line-buffered), with the member each is of."""
        done = commands.capture(f"reading {path}", ["stdbuf", "-oL", objdump, *options, path], check=False,
                                stderr=commands.STDOUT)
        member = None
        for line in done.stdout.splitlines():
            header = re.match(r"^(\S.*?):\s+file format ", line)
            member = header.group(1) if header else member
            if f"{os.path.basename(objdump)}: " in line:   # a warning may cut into a line
                said = line.split(f"{os.path.basename(objdump)}: ", 1)[1]
                # A warning is of the member being read; an error names it.
                where = f"({member})" if member and archive and said.startswith("Warning") else ""
                raise ReviewError(f"{path}{where}: objdump cannot read it (exit {done.returncode}): {said}")
            yield member, line
        if done.returncode:
            raise ReviewError(f"{path}: objdump cannot read it (exit {done.returncode})")
    names, archive, in_info = {}, False, False
    for member, line in dump("-r"):
        archive |= line.startswith("In archive ")
        in_info = line == "RELOCATION RECORDS FOR [.debug_info]:" or in_info and not line.startswith("RELOCATION")
        relocated = in_info and re.fullmatch(r"([0-9a-f]+) +\S*(?i:secrel)\S* +([^.\s]\S*)", line)
        if relocated:
            raise ReviewError(f"{path}({member}): the offset at byte {int(relocated.group(1), 16)} of .debug_info "
                              f"is relocated against the symbol {relocated.group(2)}, not its section's own: where it "
                              "points depends on the link")
    in_unit = False
    for member, line in dump("--dwarf=info", "--dwarf-depth=1"):
        member = member if archive else None
        if "(DW_TAG_compile_unit)" in line:
            in_unit = member not in names
        elif in_unit and re.match(r"\s*<\w+>\s+DW_AT_name\s", line):
            name = re.sub(r"^\([^)]*\):", "", line.split(":", 1)[1].strip()).strip()
            # An empty name would be covered by a copyright file's "Files: *".
            if not name or name.startswith("<"):
                raise ReviewError(f"{path}({member}): the compile unit has no name objdump can read ({name!r})")
            names[member], in_unit = name[2:] if name.startswith("./") else name, False
    return names


def piece_source_file(piece, program, objdump):
    """The source file a linked piece was compiled from: the name of its
    first DWARF compile unit; None where it carries no debug information."""
    try:
        return unit_names(piece.file, objdump).get(piece.member)
    except ReviewError as error:
        raise ReviewError(f"{program}: {error}") from None


def debian_packages(linked):
    """{file: (package, version, architecture)} of the installed packages that
    hold the files LINKED, in one query (dpkg-query reads every file list each time)."""
    real = {f: os.path.realpath(f) for f in linked}
    if not real:
        return {}
    found = commands.capture("asking dpkg", ["dpkg-query", "-S", *sorted(set(real.values()))], check=False)
    owner = {}
    for line in found.stdout.splitlines():
        package, _, path = line.partition(": ")
        owner[path.strip()] = package.split(",")[0].strip()
    missing = sorted(r for r in real.values() if r not in owner)
    if missing:
        raise ReviewError("these files belong to no installed Debian package: " + " ".join(missing))
    packages = sorted(set(owner.values()))
    shown = commands.output("asking dpkg", ["dpkg-query", "-W", "-f", "${Package} ${Version} ${Architecture}\n",
                                            *packages])
    versions = {}
    for line in shown.splitlines():
        package, version, arch = line.split()
        versions[package] = (package, version, arch)
    return {f: versions[owner[r]] for f, r in real.items()}


# ---------------------------------------------------------------------------
# Copyright files.

def copyright_path(package):
    path = f"/usr/share/doc/{package}/copyright"
    if not os.path.isfile(path):
        raise ReviewError(f"the package {package} has no copyright file at {path}")
    return path


_copyrights = {}


def machine_readable(package):
    """The package's copyright file as python3-debian reads it, or None
    where it is free-form."""
    path = copyright_path(package)
    if path not in _copyrights:
        with open(path, encoding="utf-8") as f:
            try:
                _copyrights[path] = dep5.Copyright(f)
            except dep5.NotMachineReadableError:
                _copyrights[path] = None
    return _copyrights[path]


@functools.lru_cache(maxsize=None)
def glob_re(pattern):
    return dep5.globs_to_re([pattern])


def forget_copyright_files():
    """Drops what was read of the copyright files (for a test that gives a
    package another one)."""
    _copyrights.clear()
    for cached in (passages_notice, paragraphs_for, files_paragraphs, unit_names):
        cached.cache_clear()


def indented(text):
    return "\n".join(f" {line}" if line.strip() else " ." for line in text.splitlines())


class Notice(NamedTuple):
    """What a notice quotes: a paragraph of a machine-readable copyright file
    (without its Files field, which differs with what it covers) or passages
    of a free-form one."""
    copyright: Optional[str]
    synopsis: Optional[str]
    text: str


def paragraph_notice(package, paragraph, source):
    """(notice, the patterns of the paragraph that match SOURCE) of the Files
    paragraph that covers SOURCE: its copyright, and its licence with the
    licence's text (from a License paragraph of its own where the Files
    paragraph has none)."""
    copyright_file = machine_readable(package)
    matched = tuple(p for p in paragraph.files if glob_re(p).match(source))
    licence = paragraph.license
    text = licence.text
    if not text.strip():
        standalone = {p.license.synopsis: p.license.text for p in copyright_file.all_license_paragraphs()}
        names = debian_names(package, licence.synopsis)
        missing = [n for n in names if n not in standalone]
        if missing:
            raise ReviewError(f"{copyright_path(package)}: no text for the licence {', '.join(missing)}")
        text = "\n\n".join(standalone[n] for n in names)
    return Notice(paragraph.copyright, licence.synopsis, text), matched


def notice_text(notice, patterns):
    if notice.synopsis is None:
        return notice.text
    copyright_lines = notice.copyright.splitlines() or [""]
    return "\n".join([f"Files: {' '.join(sorted(patterns))}", f"Copyright: {copyright_lines[0]}"]
                     + [f" {line}" for line in copyright_lines[1:]]
                     + [f"License: {notice.synopsis}", indented(notice.text)])


@functools.lru_cache(maxsize=None)
def passages_notice(package, passages):
    path = copyright_path(package)
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    texts = []
    for first, last in passages:
        try:
            start = next(i for i, line in enumerate(lines) if line.strip() == first or line.startswith(first))
            end = next(i for i in range(start, len(lines)) if last in lines[i])
        except StopIteration:
            raise ReviewError(f"{path} no longer holds the passage that starts {first!r}") from None
        texts.append("\n".join(lines[start:end + 1]))
    return "\n\n".join(texts)


def import_stub_source(piece):
    """Import library entries carry no debug information: dlltool makes them
    from the library's .def file, which mingw-w64 keeps in
    mingw-w64-crt/lib-common/ (lib32/ and lib64/ for the few that differ,
    under the same paragraph of the copyright file)."""
    name = re.fullmatch(r"lib(\w+)\.a", piece.base).group(1)
    return f"mingw-w64-crt/lib-common/{name}.def"


def licences_of(piece, package, program):
    """[(SPDX expression, notice, the paragraph's patterns that match)] of
    one linked piece: the paragraph of the copyright file that covers its
    source file (the last that matches, as the format says), and any other
    that names that very file, which its maintainer meant for it too."""
    copyright_file = machine_readable(package)
    component = COMPONENTS[piece.component]
    if copyright_file is None:
        if "passages" not in component:
            raise ReviewError(f"{program}: {describe(piece)}: the copyright file of {package} is not "
                              "machine-readable, and no rule gives its licence")
        return [(component["licence"], Notice(None, None, passages_notice(package, tuple(component["passages"]))), ())]
    source = piece_source_file(piece, program, piece.objdump)
    if source is None and re.fullmatch(IMPORT_LIBRARIES, piece.base) and IMPORT_STUB.fullmatch(piece.stem or ""):
        source = import_stub_source(piece)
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
    """What licences_of answers for a source file of a package (the same
    files are linked into several programs): [] where no paragraph covers
    it."""
    copyright_file = machine_readable(package)
    covering = copyright_file.find_files_paragraph(source)
    if covering is None:
        return []
    naming = [p for p, files in files_paragraphs(package) if source in files and p is not covering]
    return [(spdx_of_synopsis(package, p.license.synopsis),) + paragraph_notice(package, p, source)
            for p in naming + [covering]]


@functools.lru_cache(maxsize=None)
def files_paragraphs(package):
    """[(Files paragraph, its patterns)] of a machine-readable copyright file,
    its fields read once."""
    return [(p, tuple(p.files)) for p in machine_readable(package).all_files_paragraphs()]


def describe(piece):
    return f"{piece.base}({piece.member})" if piece.member else piece.file


# ---------------------------------------------------------------------------
# The attribution.

def attribute(program_maps):
    """{program: {component key: entry}}, component key = "name@package", an
    entry {"name", "package", "version", "arch", "pieces": {base: [stems]},
    "licences": {SPDX}, "notices": {Notice: {"patterns": {...}, "covers":
    {base: {stems}}}}}. Raises ReviewError naming every piece that no rule
    attributes, or whose licence cannot be read."""
    named, unattributed = {}, []
    for program, map_path in program_maps:
        pieces, objdump = read_link_map(map_path)
        named[program] = []
        for file, member in pieces:
            if is_own(file):
                continue   # the project's own code
            base = os.path.basename(file)
            stem = member_stem(member) if member else None
            name = next((c for f, m, c in RULES
                         if re.fullmatch(f, base) and (member is None or re.fullmatch(m, stem))), None)
            if name is None:
                unattributed.append(f"{program}: {base}({member})" if member else f"{program}: {file}")
            else:
                named[program].append(Piece(file, base, member, stem, name, objdump))
    if unattributed:
        raise ReviewError("no component for these pieces of the link (add a rule once their licence is known): "
                          + "; ".join(unattributed))
    owners = debian_packages({piece.file for pieces in named.values() for piece in pieces})
    result = {}
    for program, pieces in named.items():
        components = result.setdefault(program, {})
        for piece in pieces:
            package, version, arch = owners[piece.file]
            entry = components.setdefault(f"{piece.component}@{package}", {
                "name": piece.component, "package": package, "version": version, "arch": arch,
                "pieces": {}, "notices": {}, "licences": set()})
            stems = entry["pieces"].setdefault(piece.base, [])
            if piece.stem is not None:
                stems.append(piece.stem)
            for licence, notice, patterns in licences_of(piece, package, program):
                check_expression(licence, f"{program}: {describe(piece)}")
                entry["licences"].add(licence)
                add_notice(entry["notices"], notice, patterns, {piece.base: {piece.stem} if piece.stem else set()})
    return result


def add_notice(notices_of, notice, patterns, covers):
    into = notices_of.setdefault(notice, {"patterns": set(), "covers": {}})
    into["patterns"].update(patterns)
    for base, stems in covers.items():
        into["covers"].setdefault(base, set()).update(stems)


def all_components(attribution):
    """Each component once, with the pieces, notices and licences of every
    program that holds it."""
    merged = {}
    for components in attribution.values():
        for key, entry in components.items():
            into = merged.setdefault(key, {**entry, "notices": {}, "licences": set()})
            into["licences"] |= entry["licences"]
            for notice, quoted in entry["notices"].items():
                add_notice(into["notices"], notice, quoted["patterns"], quoted["covers"])
    return dict(sorted(merged.items()))


def component_licence(entry):
    return conjunction(entry["licences"])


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


# ---------------------------------------------------------------------------
# THIRD-PARTY-NOTICES.txt

RULE = "=" * 76


def component_notices(entries):
    """The quoted texts of a component (its entries, one per package): each
    paragraph or passage once, with the patterns of it that matched and, per
    package, what of the link it covers. [(text, covers line)]."""
    quoted = {}
    for _, entry in entries:
        for notice, found in entry["notices"].items():
            into = quoted.setdefault(notice, {"patterns": set(), "covers": {}})
            into["patterns"] |= found["patterns"]
            into["covers"][entry["package"]] = found["covers"]
    out = []
    for notice, found in quoted.items():
        covers = "; ".join(f"in {package}: " + ", ".join(describe_pieces(covered))
                           for package, covered in sorted(found["covers"].items()))
        out.append((notice_text(notice, found["patterns"]),
                    textwrap.fill(f"Covers, {covers}", width=76, subsequent_indent="  ",
                                  break_long_words=False, break_on_hyphens=False)))
    return sorted(out, key=lambda item: item[1])


def notices(version, attribution):
    by_name = {}
    for key, entry in all_components(attribution).items():
        by_name.setdefault(entry["name"], []).append((key, entry))
    out = [f"Third-party notices for Relauncher {version}", "",
           "The programs of this release are statically linked with parts of the",
           "toolchain's runtime libraries. This file gives, for each such part,",
           "which program holds it, and the notices their licences ask for: each",
           "paragraph of the Debian package's copyright file that covers a file",
           "linked into a program, with the files it covers. It is made from the",
           "programs' own link maps when the release is made.",
           "Relauncher itself is under the MIT licence (LICENSE.txt).", "",
           "Which program holds which component:"]
    width = max(len(p) for p in attribution)
    for program, components in attribution.items():
        names = sorted({c["name"] for c in components.values()})
        out.append(f"  {program.ljust(width)}  {', '.join(COMPONENTS[n]['title'].split(' (')[0] for n in names)}")
    for name in sorted(by_name):
        component = COMPONENTS[name]
        entries = by_name[name]
        out += ["", RULE, component["title"], RULE,
                f"What it is: {component['what']}.",
                f"Licence (SPDX): {conjunction(set().union(*(e['licences'] for _, e in entries)))}",
                "From: " + ", ".join(f"Debian package {e['package']} {e['version']}" for _, e in entries)]
        for key, entry in entries:
            # Programs that hold the same pieces share one list.
            held = {}
            for program, comps in attribution.items():
                if key in comps:
                    held.setdefault(tuple(describe_pieces(comps[key]["pieces"])), []).append(program)
            for pieces, holders in held.items():
                out.append(f"In {', '.join(holders)}:")
                out += [f"  {piece}" for piece in pieces]
        for text, covers in component_notices(entries):
            out += ["", covers, text]
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# CycloneDX

def purl(entry):
    os_release = {}
    if os.path.isfile("/etc/os-release"):
        with open("/etc/os-release", encoding="utf-8") as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                os_release[k] = v.strip('"')
    distro = f"{os_release.get('ID', 'debian')}-{os_release.get('VERSION_ID', '')}".rstrip("-")
    version = entry["version"].replace("+", "%2B").replace(":", "%3A")
    return f"pkg:deb/debian/{entry['package']}@{version}?arch={entry['arch']}&distro={distro}"


def release_files(stage, leave_out):
    files = []
    for folder, _, names in os.walk(stage):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), stage)
            if path not in leave_out:
                files.append(path)
    return sorted(files)


def sbom(stage, version, epoch, attribution, leave_out, source_note=None):
    files = release_files(stage, leave_out)
    hashes = {f: sha256(os.path.join(stage, f)) for f in files}
    components = [{
        "type": "file",
        "bom-ref": f"file:{f}",
        "name": f,
        "hashes": [{"alg": "SHA-256", "content": hashes[f]}],
    } for f in files]
    for key, entry in all_components(attribution).items():
        component = COMPONENTS[entry["name"]]
        licence = component_licence(entry)
        check_expression(licence, key)
        components.append({
            "type": "library",
            "bom-ref": key,
            "name": entry["name"],
            "version": entry["version"],
            "description": f"{component['title']}: {component['what']}",
            "licenses": [{"expression": licence}],
            "purl": purl(entry),
            "properties": [{"name": "relauncher:debian-package", "value": entry["package"]}],
        })
    dependencies = [{"ref": "relauncher", "dependsOn": [f"file:{f}" for f in files]}]
    for program, linked in attribution.items():
        if program not in hashes:
            raise ReviewError(f"{program} is not among the release's files")
        dependencies.append({"ref": f"file:{program}", "dependsOn": sorted(linked)})
    # A serial number of the content, so that the same release has the same one.
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "relauncher:" + version + ":" + ",".join(
        f"{f}={hashes[f]}" for f in files))
    timestamp = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{serial}",
        "version": 1,
        "metadata": {
            "timestamp": timestamp,
            "component": {
                "type": "application",
                "bom-ref": "relauncher",
                "name": "Relauncher",
                "version": version,
                "description": "Windows restart tool for a self-contained application package",
                "licenses": [{"expression": "MIT"}],
            },
            # What the release was made from, where it is not what a commit holds.
            **({"properties": [{"name": "relauncher:source", "value": source_note}]} if source_note else {}),
        },
        "components": components,
        "dependencies": dependencies,
    }
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


# ---------------------------------------------------------------------------
# The check of a finished release.

def check(release, version, build, attribution=None):
    """Holds a finished release's notices and bill of materials to what its
    link maps (those of the trees under BUILD, or their ATTRIBUTION) and its
    files give; raises ReviewError naming each difference."""
    attribution = attribution or attribute(link_maps(release, build))
    bill = f"Relauncher-{version}.cdx.json"
    with open(os.path.join(release, "THIRD-PARTY-NOTICES.txt"), encoding="utf-8") as f:
        said = f.read().replace("\r\n", "\n").splitlines()
    made = notices(version, attribution).splitlines()
    problems = []
    for tag, i, j, k, m in difflib.SequenceMatcher(None, said, made, autojunk=False).get_opcodes():
        if tag != "equal":
            problems.append(f"THIRD-PARTY-NOTICES.txt, from line {i + 1}: {said[i:min(j, i + 3)]}, where the link "
                            f"maps give {made[k:min(m, k + 3)]}")
    with open(os.path.join(release, bill), encoding="utf-8") as f:
        bom = json.load(f)
    stamp = datetime.datetime.strptime(bom.get("metadata", {}).get("timestamp", ""), "%Y-%m-%dT%H:%M:%SZ")
    note = next((p["value"] for p in bom["metadata"].get("properties", []) if p["name"] == "relauncher:source"), None)
    remade = json.loads(sbom(release, version, int(stamp.replace(tzinfo=datetime.timezone.utc).timestamp()),
                             attribution, {bill}, note))
    problems += [f"{bill}: {p}" for p in json_differences(bom, remade)]
    if problems:
        raise ReviewError("; ".join(problems[:5]))


def json_differences(found, wanted, where=""):
    """Where the JSON value FOUND differs from WANTED: lists of objects with
    a bom-ref (components) by their refs."""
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


def main(argv):
    parser = argparse.ArgumentParser(prog="review.bill_of_materials", description="Checks a release's notices and "
                                     "bill of materials against the link maps of the trees that made it.")
    parser.add_argument("release", help="the unpacked release")
    parser.add_argument("version")
    parser.add_argument("build", help="the folder of the build trees")
    given = parser.parse_args(argv)
    try:
        check(given.release, given.version, given.build)
    except (ReviewError, ValueError, KeyError, OSError) as error:
        print(f"bill of materials: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
