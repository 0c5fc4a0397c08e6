#!/usr/bin/env python3
"""What the release's programs are made of, read from their link maps.

Every program links parts of the toolchain's runtime statically. The link map
(ld -Map) names each archive member and object file that went into the
program; this script attributes each of them to a component, each component
to the Debian package it came from and to its licence, and writes:

  notices  THIRD-PARTY-NOTICES.txt: for each component, the programs that hold
           it, what of it they hold, and the copyright and licence texts from
           the package's own copyright file.
  sbom     a CycloneDX 1.5 JSON bill of materials: the release's files with
           SHA-256, the components with version, purl and SPDX expression,
           and an edge from each program to each component it holds.
  check    compares a finished release with what the link maps say: every
           component has its notice and its SBOM entry, every file its hash.

A member that no rule attributes stops all three: something new is in the
link, and its licence must be looked at before it ships.

Nothing here reads a clock or draws a random number: the same maps, packages,
files and SOURCE_DATE_EPOCH give the same bytes.

  bill_of_materials.py notices OUT VERSION PROGRAM=MAP...
  bill_of_materials.py sbom OUT STAGE VERSION EPOCH PROGRAM=MAP...
  bill_of_materials.py check RELEASE VERSION PROGRAM=MAP...
"""

import datetime
import fnmatch
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid


class ReviewError(Exception):
    pass


# ---------------------------------------------------------------------------
# The attribution: which file and member of the link is which component.
# Ordered; the first rule whose file and member stem match wins. The member
# stem is the member's name without the build prefix mingw-w64 gives it
# (lib32_libmingwex_a-gdtoa.o -> gdtoa).

IMPORT_LIBRARIES = r"lib(kernel32|user32|shell32|advapi32|version|msvcrt)\.a"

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

# name: what it is, its SPDX expression, and where its notice comes from in
# the package's copyright file: the Files patterns of the machine-readable
# stanzas to quote, or passages of a free-form one.
COMPONENTS = {
    "mingw-w64-runtime": {
        "title": "mingw-w64 runtime",
        "what": "start-up code, thread-local storage, pseudo-relocations, the msvcrt glue and the import libraries",
        "licence": "ZPL-2.1",
        "stanzas": ["*"],
    },
    "gdtoa": {
        "title": "gdtoa (in mingw-w64's libmingwex)",
        "what": "David M. Gay's floating-point conversions, used by printf",
        "licence": "LicenseRef-Lucent-gdtoa",
        "stanzas": ["mingw-w64-crt/gdtoa/*"],
    },
    "mingw-w64-printf": {
        "title": "mingw-w64 printf (mingw_pformat and its callers)",
        "what": "the printf family that the C++ library calls",
        "licence": "LicenseRef-Keith-Marshall AND LicenseRef-Lucent-gdtoa",
        "stanzas": ["mingw-w64-crt/stdio/mingw_pformat.*", "mingw-w64-crt/stdio/mingw_pformat.c"],
    },
    "winpthreads": {
        "title": "winpthreads (mingw-w64)",
        "what": "POSIX threads on Windows, which the posix thread model of the C++ and gcc runtimes uses",
        "licence": "MIT AND BSD-3-Clause",
        "stanzas": ["mingw-w64-libraries/winpthreads/*", "mingw-w64-libraries/winpthreads/include/pthread.h"],
    },
    "libgcc": {
        "title": "libgcc (GCC)",
        "what": "gcc's support routines, the unwinder and the start-up objects crtbegin.o and crtend.o",
        "licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "passages": GCC_RUNTIME_NOTICE,
    },
    "libstdc++": {
        "title": "libstdc++ (GCC)",
        "what": "the C++ standard library",
        "licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "passages": GCC_RUNTIME_NOTICE,
    },
    "libssp": {
        "title": "libssp (GCC)",
        "what": "the stack protector's guard and failure handler, and the checked string functions",
        "licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "passages": GCC_RUNTIME_NOTICE,
    },
}

IMPORT_STUB = re.compile(r"lib\w+?(h|t|s\d+)|d\d+")   # an import library's head, tail and entries


def member_stem(member):
    stem = re.sub(r"\.o(bj)?$", "", member)
    return re.sub(r"^(lib(32|64)_lib\w+?_a-|libwinpthread_la-)", "", stem)


# ---------------------------------------------------------------------------
# Link maps.

def read_link_map(path):
    """The pieces of one program: [(file, member or None)], in map order.
    Archive members from the map's first section, plain objects from its
    LOAD lines. Paths relative to the build tree are the project's own."""
    pieces = []
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    section = None
    for line in lines:
        if line.startswith("Archive member included"):
            section = "members"
            continue
        if line.startswith(("Discarded input sections", "Memory Configuration", "Allocating common symbols")):
            section = None
            continue
        if line.startswith("Linker script and memory map"):
            section = "load"
            continue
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
    return pieces


def is_own(file):
    return not os.path.isabs(file)


def debian_packages(files):
    """{file: (package, version, architecture)} of the installed packages that
    hold FILES, in one query (dpkg-query reads every file list each time)."""
    real = {f: os.path.realpath(f) for f in files}
    if not real:
        return {}
    found = subprocess.run(["dpkg-query", "-S", *sorted(set(real.values()))], capture_output=True, text=True)
    owner = {}
    for line in found.stdout.splitlines():
        package, _, path = line.partition(": ")
        owner[path.strip()] = package.split(",")[0].strip()
    missing = sorted(r for r in real.values() if r not in owner)
    if missing:
        raise ReviewError("these files belong to no installed Debian package: " + " ".join(missing))
    packages = sorted(set(owner.values()))
    shown = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version} ${Architecture}\n", *packages],
                           capture_output=True, text=True, check=True).stdout
    versions = {}
    for line in shown.splitlines():
        package, version, arch = line.split()
        versions[package] = (package, version, arch)
    return {f: versions[owner[r]] for f, r in real.items()}


def attribute(program_maps):
    """{program: {component key: {"name", "package", "version", "arch", "pieces"}}},
    component key = "name@package". Raises ReviewError naming every piece
    that no rule attributes."""
    named, unattributed = {}, []
    for program, map_path in program_maps:
        named[program] = []
        for file, member in read_link_map(map_path):
            if is_own(file):
                continue   # the project's own code
            base = os.path.basename(file)
            stem = member_stem(member) if member else ""
            name = next((c for f, m, c in RULES
                         if re.fullmatch(f, base) and (member is None or re.fullmatch(m, stem))), None)
            if name is None:
                unattributed.append(f"{program}: {base}({member})" if member else f"{program}: {file}")
            else:
                named[program].append((file, base, stem if member else None, name))
    if unattributed:
        raise ReviewError("no component for these pieces of the link (add a rule once their licence is known): "
                          + "; ".join(unattributed))
    owners = debian_packages({file for pieces in named.values() for file, _, _, _ in pieces})
    result = {}
    for program, pieces in named.items():
        components = result.setdefault(program, {})
        for file, base, stem, name in pieces:
            package, version, arch = owners[file]
            key = f"{name}@{package}"
            entry = components.setdefault(key, {"name": name, "package": package, "version": version,
                                                "arch": arch, "pieces": {}})
            stems = entry["pieces"].setdefault(base, [])
            if stem is not None:
                stems.append(stem)
    return result


def all_components(attribution):
    merged = {}
    for components in attribution.values():
        for key, entry in components.items():
            merged.setdefault(key, entry)
    return dict(sorted(merged.items()))


def describe_pieces(pieces):
    parts = []
    for base, stems in sorted(pieces.items()):
        if not stems:
            parts.append(base)
        elif re.fullmatch(IMPORT_LIBRARIES, base) and all(IMPORT_STUB.fullmatch(s) for s in stems):
            parts.append(f"{base} (import library, {len(stems)} entries)")
        else:
            code = sorted(s for s in stems if not IMPORT_STUB.fullmatch(s))
            stubs = len(stems) - len(code)
            parts.append(f"{base} ({' '.join(code)}{f', {stubs} import entries' if stubs else ''})")
    return parts


# ---------------------------------------------------------------------------
# Notice texts from the packages' copyright files.

def copyright_file(package):
    path = f"/usr/share/doc/{package}/copyright"
    if not os.path.isfile(path):
        raise ReviewError(f"the package {package} has no copyright file at {path}")
    return path


def read_dep5(path):
    """Stanzas of a machine-readable copyright file: [{field: value}], each
    value with its continuation lines."""
    stanzas, stanza, field = [], {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line.strip():
                if stanza:
                    stanzas.append(stanza)
                stanza, field = {}, None
            elif line[0] in " \t" and field:
                stanza[field] += "\n" + line
            else:
                field, _, value = line.partition(":")
                stanza[field] = value.strip()
    if stanza:
        stanzas.append(stanza)
    return stanzas


def dep5_notice(package, patterns):
    path = copyright_file(package)
    stanzas = read_dep5(path)
    licences = {s["License"].split("\n")[0].strip(): s["License"] for s in stanzas
                if "License" in s and "Files" not in s}
    texts = []
    for pattern in patterns:
        stanza = next((s for s in stanzas if "Files" in s and pattern in s["Files"].split()), None)
        if stanza is None:
            raise ReviewError(f"{path} has no stanza for the files {pattern}")
        licence = stanza["License"]
        name = licence.split("\n")[0].strip()
        if "\n" not in licence:
            # The text stands in a License stanza of its own, possibly one
            # per name of an "A and B" expression.
            parts = [n.strip() for n in re.split(r"\s+and\s+|\s+or\s+", name)]
            missing = [n for n in parts if n not in licences]
            if missing:
                raise ReviewError(f"{path}: no text for the licence {', '.join(missing)}")
            licence = "\n".join(licences[n] for n in parts)
        texts.append(f"Files: {pattern}\nCopyright: {stanza.get('Copyright', '')}\nLicense: {licence}")
    return "\n\n".join(texts)


def passages_notice(package, passages):
    path = copyright_file(package)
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


def notice_text(entry):
    component = COMPONENTS[entry["name"]]
    if "stanzas" in component:
        return dep5_notice(entry["package"], component["stanzas"])
    return passages_notice(entry["package"], component["passages"])


# ---------------------------------------------------------------------------
# THIRD-PARTY-NOTICES.txt

RULE = "=" * 76


def notices(version, attribution):
    by_name = {}
    for key, entry in all_components(attribution).items():
        by_name.setdefault(entry["name"], []).append((key, entry))
    out = [f"Third-party notices for Relauncher {version}", "",
           "The programs of this release are statically linked with parts of the",
           "toolchain's runtime libraries. This file gives, for each such part,",
           "which program holds it and the notice its licence asks for, quoted",
           "from the copyright file of the Debian package it was built from. It is",
           "made from the programs' own link maps when the release is made.",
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
                f"Licence (SPDX): {component['licence']}",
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
        texts = []
        for _, entry in entries:
            text = notice_text(entry)
            if text not in texts:
                texts.append(text)
        for text in texts:
            out += ["", text]
    return "\n".join(out) + "\n"


def notice_titles(text):
    """The component titles a notices file has sections for."""
    lines = text.replace("\r\n", "\n").split("\n")
    return {lines[i + 1] for i in range(len(lines) - 2) if lines[i] == RULE and lines[i + 2] == RULE}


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


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def release_files(stage, leave_out):
    files = []
    for folder, _, names in os.walk(stage):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), stage)
            if path not in leave_out:
                files.append(path)
    return sorted(files)


def sbom(stage, version, epoch, attribution, leave_out):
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
        components.append({
            "type": "library",
            "bom-ref": key,
            "name": entry["name"],
            "version": entry["version"],
            "description": f"{component['title']}: {component['what']}",
            "licenses": [{"expression": component["licence"]}],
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
        },
        "components": components,
        "dependencies": dependencies,
    }
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


# ---------------------------------------------------------------------------
# The check of a finished release.

def check(release, sbom_name, notices_name, attribution):
    problems = []
    with open(os.path.join(release, notices_name), encoding="utf-8") as f:
        text = f.read()
    titles = notice_titles(text)
    for key, entry in all_components(attribution).items():
        title = COMPONENTS[entry["name"]]["title"]
        if title not in titles:
            problems.append(f"{notices_name} has no notice for {title}")
        elif notice_text(entry).replace("\n", "\r\n") not in text and notice_text(entry) not in text:
            problems.append(f"{notices_name}: the notice for {title} is not the text of {entry['package']}'s copyright file")
    with open(os.path.join(release, sbom_name), encoding="utf-8") as f:
        bom = json.load(f)
    listed = {c["bom-ref"]: c for c in bom.get("components", [])}
    edges = {d["ref"]: set(d.get("dependsOn", [])) for d in bom.get("dependencies", [])}
    for program, linked in attribution.items():
        for key, entry in linked.items():
            c = listed.get(key)
            if c is None:
                problems.append(f"{sbom_name} lists no component {key}")
                continue
            if c.get("version") != entry["version"] or c.get("purl") != purl(entry):
                problems.append(f"{sbom_name}: {key} has not the version of the installed package")
            if c.get("licenses") != [{"expression": COMPONENTS[entry["name"]]["licence"]}]:
                problems.append(f"{sbom_name}: {key} has not the licence {COMPONENTS[entry['name']]['licence']}")
            if key not in edges.get(f"file:{program}", set()):
                problems.append(f"{sbom_name}: no edge from {program} to {key}")
    files = release_files(release, {sbom_name})
    for c in listed.values():
        if c["type"] != "file":
            continue
        path = os.path.join(release, c["name"])
        if not os.path.isfile(path):
            problems.append(f"{sbom_name} lists {c['name']}, which the release does not hold")
        elif c["hashes"] != [{"alg": "SHA-256", "content": sha256(path)}]:
            problems.append(f"{sbom_name}: the SHA-256 of {c['name']} is not the file's")
    for f in files:
        if f"file:{f}" not in listed:
            problems.append(f"{sbom_name} does not list the release's file {f}")
    if problems:
        raise ReviewError("; ".join(problems))


def parse_programs(args):
    programs = []
    for arg in args:
        program, sep, map_path = arg.partition("=")
        if not sep:
            raise ReviewError(f"not PROGRAM=MAP: {arg}")
        programs.append((program, map_path))
    if not programs:
        raise ReviewError("no PROGRAM=MAP given")
    return programs


def main(argv):
    try:
        command = argv[1] if len(argv) > 1 else ""
        if command == "notices" and len(argv) >= 5:
            out, version = argv[2], argv[3]
            text = notices(version, attribute(parse_programs(argv[4:])))
            with open(out, "w", encoding="utf-8", newline="\r\n") as f:
                f.write(text)
        elif command == "sbom" and len(argv) >= 7:
            out, stage, version, epoch = argv[2:6]
            attribution = attribute(parse_programs(argv[6:]))
            leave_out = {os.path.relpath(out, stage)}
            text = sbom(stage, version, epoch, attribution, leave_out)
            with open(out, "w", encoding="utf-8") as f:
                f.write(text)
        elif command == "check" and len(argv) >= 5:
            release, version = argv[2], argv[3]
            check(release, f"Relauncher-{version}.cdx.json", "THIRD-PARTY-NOTICES.txt",
                  attribute(parse_programs(argv[4:])))
        else:
            print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
            return 64
    except ReviewError as error:
        print(f"bill of materials: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
