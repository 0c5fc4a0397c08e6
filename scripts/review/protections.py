"""The protections that Windows scanners (BinSkim and the like) read from the
PE images of the release's programs, and their stack protector, read from
the compiles and links that made them (in BUILD's trees); CET and Control
Flow Guard are beyond this toolchain and fail nothing.
"""

import json
import os
import pathlib
import re
import shlex
import struct

import pefile

from review.bill_of_materials import ReviewError, is_own, link_maps, read_link_map
from workshop import commands
from workshop.commands import StepFailed
from workshop.files import sha256

DIRECTORIES = [pefile.DIRECTORY_ENTRY[f"IMAGE_DIRECTORY_ENTRY_{name}"] for name in ("DEBUG", "LOAD_CONFIG")]
BASERELOC = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
EX_DLLCHARACTERISTICS = pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS"]
MACHINES = {"x86": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
            "x64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}
GUARD = "stack_chk_guard"   # __stack_chk_guard, with one more underscore on x86
FLAG = "-fstack-protector-strong"
PROTECTOR_OPTION = re.compile(r"-f(no-)?stack-protector(-all|-strong|-explicit)?")

_outputs = {}


def output_once(step, command, path):
    """What COMMAND prints of the file PATH, asked once for the same bytes."""
    key = (tuple(command), sha256(path))
    if key not in _outputs:
        _outputs[key] = commands.output(step, [*command, path])
    return _outputs[key]


def image_rules(program, image, path):
    """[(rule, met, why)] of the image's processor, layout and SEH."""
    header, machine = image.OPTIONAL_HEADER, image.FILE_HEADER.Machine
    folder = program.split("/")[0]
    is64 = image.PE_TYPE == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
    relocations = header.DATA_DIRECTORY[BASERELOC].Size > 0 and not image.FILE_HEADER.IMAGE_FILE_RELOCS_STRIPPED
    dynamic_base = header.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE
    found = [
        ("processor", machine == MACHINES.get(folder), pefile.MACHINE_TYPE.get(machine, hex(machine))
         + ("" if machine == MACHINES.get(folder) else f" in the folder {folder}/")),
        ("aslr", dynamic_base and relocations,
         "DYNAMIC_BASE, relocations kept" if dynamic_base and relocations else
         "no DYNAMIC_BASE" if not dynamic_base else "DYNAMIC_BASE without relocations"),
    ]
    for rule, flag in ([("high-entropy-va", "HIGH_ENTROPY_VA")] if is64 else []) + [("nx", "NX_COMPAT")]:
        met = getattr(header, f"IMAGE_DLLCHARACTERISTICS_{flag}")
        found.append((rule, met, flag if met else f"no {flag}"))
    for rule, also, what in [("no-wx-section", "IMAGE_SCN_MEM_EXECUTE", "writable and executable"),
                             ("no-shared-write", "IMAGE_SCN_MEM_SHARED", "shared and writable")]:
        sections = [s.Name.rstrip(b"\0").decode("ascii", "replace") for s in image.sections
                    if s.IMAGE_SCN_MEM_WRITE and getattr(s, also)]
        found.append((rule, not sections, f"{what}: {' '.join(sections)}" if sections else "none"))
    if is64:
        return found
    # A SafeSEH table, or NO_SEH and no instruction that addresses fs:[0], the
    # head of the SEH chain a handler is registered in.
    config = getattr(image, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is not None and getattr(config.struct, "SEHandlerTable", 0) and config.struct.SEHandlerCount:
        return found + [("seh", True, f"SafeSEH table of {config.struct.SEHandlerCount} handlers")]
    no_seh = header.IMAGE_DLLCHARACTERISTICS_NO_SEH
    listing = output_once("disassembling a program", ["i686-w64-mingw32-objdump", "-d"], path)
    touched = [line.strip() for line in listing.splitlines()
               if "%fs:0x0," in line or line.rstrip().endswith("%fs:0x0") or "%fs:0x0)" in line]
    return found + [("seh", no_seh and not touched, "neither a SafeSEH table nor NO_SEH" if not no_seh else
                     f"NO_SEH, but code addresses fs:[0]: {touched[0]}" if touched else
                     "NO_SEH, and no instruction addresses fs:[0]")]


def compile_commands(tree):
    """{object file relative to TREE: (its compile's arguments, the file)}."""
    path = os.path.join(tree, "compile_commands.json")
    try:
        entries = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise ValueError(f"{path} is missing: configure the tree with CMAKE_EXPORT_COMPILE_COMMANDS "
                         "so that the compiles of its objects can be checked") from None
    found = {}
    for entry in entries:
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        output = entry.get("output") or next((b for a, b in zip(args, args[1:]) if a == "-o"), None)
        if output is not None:   # windres names its output last, and resources hold no code
            made = os.path.normpath(os.path.join(entry["directory"], output))
            found[os.path.relpath(made, entry["directory"])] = (args, made)
    return found


def compiles_of(name, made_by):
    """[(arguments, object file)] of the compiles that could have made an own
    object; of an archive's member, those of its name under the archive's folder."""
    m = re.fullmatch(r"(.*)\((.*)\)", name)
    if not m:
        return [made_by[key] for key in [os.path.normpath(name)] if key in made_by]
    folder = os.path.dirname(m.group(1))
    return [c for key, c in made_by.items()
            if os.path.basename(key) == m.group(2) and key.startswith(folder + os.sep if folder else "")]


def stack_protection(map_path):
    """[(rule, met, why)] of the stack protector of the program a link map
    (build/PRESET/link-maps/TARGET.map) made, from its objects' compile
    commands and link: with the flag, an object references the guard exactly
    when the compiler guarded one of its functions. Not seen: an exempted
    function, or an object its command did not make (ninja remakes those,
    and release.sh builds first)."""
    pieces, objdump = read_link_map(map_path)
    nm = objdump.replace("objdump", "nm")
    # A compiled resource (.res) holds no code.
    objects = [f"{file}({member})" if member else file for file, member in pieces
               if is_own(file) and not (member or file).endswith(".res")]
    made_by = compile_commands(os.path.dirname(os.path.dirname(os.path.abspath(map_path))))
    unmade, several, unflagged, guarded = [], [], [], []
    for name in objects:
        made = compiles_of(name, made_by)
        if len(made) != 1:
            (several if made else unmade).append(name)
            continue
        args, path = made[0]
        last = ([a for a in args if PROTECTOR_OPTION.fullmatch(a)] or ["no stack protector option"])[-1]
        if last != FLAG:
            unflagged.append(f"{name} ({last})")
        elif any(word.lstrip("_") == GUARD
                 for word in output_once("reading an object's symbols", [nm, "-u"], path).split()):
            guarded.append(name)
    problems = [f"{what}{' '.join(names)}" for what, names in [
        ("no compile command makes ", unmade), ("more than one compile command could make ", several),
        (f"compiled without {FLAG}: ", unflagged)] if names]
    return [("stack-protector", not problems,
             "; ".join(problems) or f"each of its own objects compiled with {FLAG} ({len(objects)})"),
            stack_guard(map_path, guarded, len(objects))]


def stack_guard(map_path, guarded, count):
    """Whether the map's cross references (ld --cref) list each of GUARDED as
    the guard's user: libssp, linked for checked string functions, proves nothing."""
    lines = pathlib.Path(map_path).read_text(encoding="utf-8", errors="replace").splitlines()
    try:
        start = lines.index("Cross Reference Table")
    except ValueError:
        raise ValueError(f"{map_path} has no cross-reference table (link with -Wl,--cref)") from None
    users, defined, in_guard = set(), False, False
    for line in lines[start + 1:]:
        if line and not line[0].isspace():
            symbol, _, file = line.partition(" ")
            in_guard = symbol.lstrip("_") == GUARD
            defined = "libssp" in file if in_guard else defined
        elif in_guard and line.strip() and is_own(line.strip()):
            users.add(line.strip())
    unguarded = [name for name in guarded if name not in users]
    if unguarded:
        why = "compiled with functions the flag guards, but linked without the guard: " + " ".join(unguarded)
    elif guarded:
        why = (f"the guard is used by each of its own objects that has a function the flag guards "
               f"({len(guarded)} of {count})")
    else:
        why = "none of its own objects has a function the flag guards" + (
            " (libssp is linked, for something else)" if defined else "")
    return "stack-guard", not unguarded, why


def rules(program, path, map_path, signed):
    """[(rule, met, why)] for one program; met is None for what cannot be met."""
    try:
        image = pefile.PE(path, fast_load=True)
    except pefile.PEFormatError as error:
        raise ValueError(f"not a PE image ({error.value})") from None
    image.parse_data_directories(directories=DIRECTORIES)
    found = image_rules(program, image, path)
    try:
        found += stack_protection(map_path)
    except (OSError, ValueError, ReviewError, StepFailed) as error:
        found.append(("stack-protector", False, str(error)))
    header = image.OPTIONAL_HEADER
    if signed:
        has = header.DATA_DIRECTORY[SECURITY].Size > 0
        found.append(("signature", has, "certificate table" if has else "no certificate table"))
    # pefile 2023.2.7 does not decode the extended DLL characteristics: the
    # first four bytes of their debug entry, CET_COMPAT their bit 0.
    cet = next((struct.unpack_from("<I", image.__data__, d.struct.PointerToRawData)[0] & 0x1
                for d in getattr(image, "DIRECTORY_ENTRY_DEBUG", [])
                if d.struct.Type == EX_DLLCHARACTERISTICS and d.struct.SizeOfData >= 4), 0)
    found.append(("cet", None, "marked" if cet else "not marked: GNU ld 2.40 cannot set the shadow-stack mark"))
    found.append(("cfg", None, "GUARD_CF" if header.IMAGE_DLLCHARACTERISTICS_GUARD_CF else
                  "not built: GCC emits no Control Flow Guard instrumentation"))
    return [(rule, None if met is None else bool(met), why) for rule, met, why in found]


def check(release, build, signed=False):
    """The rules lost in the release's programs, as lines."""
    lost = []
    for program, map_path in link_maps(release, build):
        try:
            found = rules(program, os.path.join(release, program), map_path, signed)
        except (OSError, ValueError) as error:
            lost.append(f"{program}: {error}")
            continue
        lost += [f"{program}: {rule}: {why}" for rule, met, why in found if met is False]
    return lost
