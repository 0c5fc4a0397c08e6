"""The protections that Windows scanners (BinSkim and the like) read from a
program's PE image, checked on the release's programs, and the stack
protector, checked in the link that made them.

  scripts/python -m review.protections [--signed] RELEASE BUILD

RELEASE holds the programs in a folder per processor (x86/, x64/); BUILD is
the folder of the build trees whose link maps and compile commands made
them. For each program, one line per rule: met, or not met and why. Exit
code 1 when a rule that the release meets is lost in any program; the rules
that this toolchain cannot meet are shown as such and fail nothing.

The rules:
  processor       the image is for the processor its folder names (x86/, x64/)
  aslr            DYNAMIC_BASE, with the relocations still in the image
  high-entropy-va HIGH_ENTROPY_VA (64-bit programs)
  nx              NX_COMPAT
  no-wx-section   no section both writable and executable
  no-shared-write no section both shared and writable
  seh             32-bit programs: a SafeSEH table, or NO_SEH and no code
                  that touches the SEH chain (fs:[0])
  stack-protector every own object of code the link map names was compiled
                  with -fstack-protector-strong, as the last stack protector
                  option of its command in the tree's compile_commands.json
  stack-guard     each own object whose compile made a function the flag
                  guards (the object file references __stack_chk_guard) is
                  linked as such: the link map's cross-reference table lists
                  it among those that reference the guard (libssp alone
                  proves nothing: any checked string function links it)
  signature       with --signed: an Authenticode certificate table
  cet             not met: the CET shadow-stack mark needs a linker option
                  GNU ld 2.40 does not have
  cfg             not met: GCC emits no Control Flow Guard instrumentation
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import struct
import sys

import pefile

from review.bill_of_materials import ReviewError, is_own, link_maps, read_link_map
from workshop import commands
from workshop.commands import StepFailed

DIRECTORIES = [pefile.DIRECTORY_ENTRY[name] for name in
               ("IMAGE_DIRECTORY_ENTRY_DEBUG", "IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG")]
BASERELOC = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
DEBUG_TYPE_EX_DLLCHARACTERISTICS = pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS"]
CET_COMPAT = 0x1
MACHINES = {"x86": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
            "x64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}
GUARD = "__stack_chk_guard"
FLAG = "-fstack-protector-strong"
PROTECTOR_OPTION = re.compile(r"-f(no-)?stack-protector(-all|-strong|-explicit)?")


def read_image(path):
    try:
        image = pefile.PE(path, fast_load=True)
    except pefile.PEFormatError as error:
        raise ValueError(f"not a PE image ({error.value})") from None
    image.parse_data_directories(directories=DIRECTORIES)
    return image


def cet_compatible(image):
    for entry in getattr(image, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.Type == DEBUG_TYPE_EX_DLLCHARACTERISTICS and entry.struct.SizeOfData >= 4:
            # pefile 2023.2.7 does not decode this entry's data: its first
            # four bytes are the extended DLL characteristics.
            data = image.__data__[entry.struct.PointerToRawData:entry.struct.PointerToRawData + 4]
            return bool(struct.unpack("<I", data)[0] & CET_COMPAT)
    return False


def seh_handler_count(image):
    config = getattr(image, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is None or not getattr(config.struct, "SEHandlerTable", 0):
        return 0
    return config.struct.SEHandlerCount


_touched = {}


def seh_chain_touched(path):
    """The instructions of a 32-bit image that address fs:[0], the head of the
    thread's SEH chain: registering a handler means writing it. Read once
    for the same bytes."""
    with open(path, "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest()
    if key not in _touched:
        listing = commands.output("disassembling a program", ["i686-w64-mingw32-objdump", "-d", path])
        _touched[key] = [line.strip() for line in listing.splitlines()
                         if "%fs:0x0," in line or line.rstrip().endswith("%fs:0x0") or "%fs:0x0)" in line]
    return _touched[key]


def guard_users(map_path):
    """The own objects that reference the stack protector's guard, and
    whether libssp defines it, from the cross-reference table of the link
    map (ld --cref): under each symbol, the first file defines it and the
    others reference it. Paths relative to the build tree are the
    project's own; an archive's member reads libtext.a(text.cpp.obj)."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index("Cross Reference Table")
    except ValueError:
        raise ValueError(f"{map_path} has no cross-reference table (link with -Wl,--cref)") from None
    users, defined, in_guard = set(), False, False
    for line in lines[start + 1:]:
        if line and not line[0].isspace():
            symbol, _, file = line.partition(" ")
            in_guard = symbol.lstrip("_") == GUARD.lstrip("_")
            if in_guard:
                defined = "libssp" in file
            continue
        file = line.strip()
        if in_guard and file and is_own(file):
            users.add(file)
    return users, defined


def own_objects(map_path):
    """(the program's own objects of code as the map names them, the nm that
    reads them): object files (check/CMakeFiles/RelauncherCheck.dir/
    check_main.cpp.obj) and members of own archives (text/libtext.a(
    text.cpp.obj)). A compiled resource (.res) holds no code."""
    try:
        pieces, objdump = read_link_map(map_path)
    except ReviewError as error:
        raise ValueError(str(error)) from None
    own = [f"{file}({member})" if member else file for file, member in pieces
           if is_own(file) and not (member or file).endswith(".res")]
    return own, objdump.replace("objdump", "nm")


_commands = {}


def compile_commands(tree):
    """{object file relative to TREE: (its compile's arguments, the file)}
    from the tree's compile_commands.json."""
    path = os.path.join(tree, "compile_commands.json")
    try:
        key = (path, os.stat(path).st_mtime_ns)
    except FileNotFoundError:
        raise ValueError(f"{path} is missing: configure the tree with CMAKE_EXPORT_COMPILE_COMMANDS "
                         "so that the compiles of its objects can be checked") from None
    if key not in _commands:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
        found = {}
        for entry in entries:
            args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
            output = entry.get("output") or next((b for a, b in zip(args, args[1:]) if a == "-o"), None)
            if output is None:
                continue   # windres names its output last, and resources hold no code
            made = os.path.normpath(os.path.join(entry["directory"], output))
            found[os.path.relpath(made, entry["directory"])] = (args, made)
        _commands[key] = found
    return _commands[key]


def compiles_of(name, commands):
    """[(arguments, object file)] of the compiles that could have made an
    own object. A member of an archive is known by its name alone: its
    compile is one of that name under the archive's folder (CMake puts a
    library's objects beside it, in CMakeFiles/)."""
    m = re.fullmatch(r"(.*)\((.*)\)", name)
    if not m:
        return [commands[key] for key in [os.path.normpath(name)] if key in commands]
    folder = os.path.dirname(m.group(1))
    return [c for key, c in commands.items()
            if os.path.basename(key) == m.group(2) and key.startswith(folder + os.sep if folder else "")]


_references = {}


def references_guard(nm, path):
    """Whether an object file references the guard: the compiler put the
    guard in at least one of its functions. Read once for the same bytes."""
    with open(path, "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest()
    if key not in _references:
        undefined = commands.output("reading an object's symbols", [nm, "-u", path]).split()
        _references[key] = any(word.lstrip("_") == GUARD.lstrip("_") for word in undefined)
    return _references[key]


def stack_protection(map_path):
    """[(rule, met, why)] of the stack protector of the program a link map
    made: its compiles, read from the compile commands of the map's build
    tree (build/PRESET/link-maps/TARGET.map), and its link.

    Which functions get the guard is the compiler's choice under the flag
    (those with a local array or a local whose address is taken), and
    neither the map nor the object code tells of a function whether it has
    such a local. What is read instead is the object file its compile
    command made: compiled with the flag, it references the guard exactly
    when the compiler guarded one of its functions. An own object that does
    must be linked referencing it; one that does not has nothing the flag
    guards. What this cannot tell: a function its source exempts from the
    flag (the no_stack_protector attribute, an optimize pragma), and an
    object file that its command did not make (ninja remakes an object
    whose command changed, and release.sh builds just before)."""
    tree = os.path.dirname(os.path.dirname(os.path.abspath(map_path)))
    objects, nm = own_objects(map_path)
    commands = compile_commands(tree)
    unmade, several, unflagged, guarded = [], [], [], []
    for name in objects:
        made = compiles_of(name, commands)
        if len(made) != 1:
            (several if made else unmade).append(name)
            continue
        args, path = made[0]
        last = ([a for a in args if PROTECTOR_OPTION.fullmatch(a)] or ["no stack protector option"])[-1]
        if last != FLAG:
            unflagged.append(f"{name} ({last})")
        elif references_guard(nm, path):
            guarded.append(name)
    problems = ([f"no compile command makes {' '.join(unmade)}"] if unmade else []) + (
        [f"more than one compile command could make {' '.join(several)}"] if several else []) + (
        [f"compiled without {FLAG}: {' '.join(unflagged)}"] if unflagged else [])
    found = [("stack-protector", not problems,
              "; ".join(problems) if problems else f"each of its own objects compiled with {FLAG} ({len(objects)})")]
    users, defined = guard_users(map_path)
    unguarded = [name for name in guarded if name not in users]
    if unguarded:
        why = "compiled with functions the flag guards, but linked without the guard: " + " ".join(unguarded)
    elif guarded:
        why = (f"the guard is used by each of its own objects that has a function the flag guards "
               f"({len(guarded)} of {len(objects)})")
    else:
        why = "none of its own objects has a function the flag guards" + (
            " (libssp is linked, for something else)" if defined else "")
    found.append(("stack-guard", not unguarded, why))
    return found


def rules(program, path, map_path, signed):
    """[(rule, met, why)] for one program; met is None for what cannot be met."""
    image = read_image(path)
    header = image.OPTIONAL_HEADER
    folder = program.split("/")[0]
    machine = image.FILE_HEADER.Machine
    machine_name = pefile.MACHINE_TYPE.get(machine, hex(machine))
    is64 = image.PE_TYPE == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
    relocations = header.DATA_DIRECTORY[BASERELOC].Size > 0 and not image.FILE_HEADER.IMAGE_FILE_RELOCS_STRIPPED
    dynamic_base = header.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE
    found = [
        ("processor", machine == MACHINES.get(folder),
         f"{machine_name}" + ("" if machine == MACHINES.get(folder) else f" in the folder {folder}/")),
        ("aslr", dynamic_base and relocations,
         "DYNAMIC_BASE, relocations kept" if dynamic_base and relocations else
         "no DYNAMIC_BASE" if not dynamic_base else "DYNAMIC_BASE without relocations"),
    ]
    if is64:
        high = header.IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA
        found.append(("high-entropy-va", high, "HIGH_ENTROPY_VA" if high else "no HIGH_ENTROPY_VA"))
    nx = header.IMAGE_DLLCHARACTERISTICS_NX_COMPAT
    found.append(("nx", nx, "NX_COMPAT" if nx else "no NX_COMPAT"))
    name = lambda s: s.Name.rstrip(b"\0").decode("ascii", "replace")
    wx = [name(s) for s in image.sections if s.IMAGE_SCN_MEM_WRITE and s.IMAGE_SCN_MEM_EXECUTE]
    found.append(("no-wx-section", not wx, "none" if not wx else "writable and executable: " + " ".join(wx)))
    shared = [name(s) for s in image.sections if s.IMAGE_SCN_MEM_WRITE and s.IMAGE_SCN_MEM_SHARED]
    found.append(("no-shared-write", not shared, "none" if not shared else "shared and writable: " + " ".join(shared)))
    if not is64:
        count = seh_handler_count(image)
        if count:
            found.append(("seh", True, f"SafeSEH table of {count} handlers"))
        else:
            no_seh = header.IMAGE_DLLCHARACTERISTICS_NO_SEH
            touched = seh_chain_touched(path)
            ok = no_seh and not touched
            why = ("NO_SEH, and no instruction addresses fs:[0]" if ok else
                   "neither a SafeSEH table nor NO_SEH" if not no_seh else
                   f"NO_SEH, but code addresses fs:[0]: {touched[0]}")
            found.append(("seh", ok, why))
    try:
        found += stack_protection(map_path)
    except (OSError, ValueError, StepFailed) as error:
        found.append(("stack-protector", False, str(error)))
    if signed:
        has = image.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size > 0
        found.append(("signature", has, "certificate table" if has else "no certificate table"))
    found.append(("cet", None, "marked" if cet_compatible(image) else
                  "not marked: GNU ld 2.40 cannot set the shadow-stack mark"))
    found.append(("cfg", None, "GUARD_CF" if header.IMAGE_DLLCHARACTERISTICS_GUARD_CF else
                  "not built: GCC emits no Control Flow Guard instrumentation"))
    return [(rule, None if met is None else bool(met), why) for rule, met, why in found]


def check(release, build, signed=False, shown=True):
    """Each program's rules, one line each (printed when SHOWN); the rules
    lost, as lines."""
    lost = []
    for program, map_path in link_maps(release, build):
        try:
            found = rules(program, os.path.join(release, program), map_path, signed)
        except (OSError, ValueError) as error:
            lost.append(f"{program}: {error}")
            continue
        for rule, met, why in found:
            if shown:
                print(f"{program}: {rule}: {'met' if met else 'not met (toolchain)' if met is None else 'LOST'}: {why}")
            if met is False:
                lost.append(f"{program}: {rule}: {why}")
    return lost


def main(argv):
    parser = argparse.ArgumentParser(prog="review.protections", description="The protections of the release's programs.")
    parser.add_argument("--signed", action="store_true", help="the programs must carry a signature")
    parser.add_argument("release", help="the folder of the release's files")
    parser.add_argument("build", help="the folder of the build trees")
    given = parser.parse_args(argv)
    lost = check(given.release, given.build, given.signed)
    if lost:
        print("protections lost: " + "; ".join(lost), file=sys.stderr)
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
