#!/usr/bin/python3
"""The protections that Windows scanners (BinSkim and the like) read from a
program's PE image, checked on the release's programs, and the stack
protector, checked in the link that made them.

  protections.py [--signed] RELEASE BUILD

RELEASE holds the programs that scripts/release-layout.txt names; BUILD is
the folder of the build trees whose link maps made them. For each program,
one line per rule: met, or not met and why. Exit code 1 when a rule that the
release meets is lost in any program; the rules that this toolchain cannot
meet are shown as such and fail nothing.

The rules:
  processor       the image is for the processor its folder names (x86/, x64/)
  aslr            DYNAMIC_BASE, with the relocations still in the image
  high-entropy-va HIGH_ENTROPY_VA (64-bit programs)
  nx              NX_COMPAT
  no-wx-section   no section both writable and executable
  no-shared-write no section both shared and writable
  seh             32-bit programs: a SafeSEH table, or NO_SEH and no code
                  that touches the SEH chain (fs:[0])
  stack-protector the program's own objects use the guard: the link map's
                  cross-reference table lists them among those that
                  reference __stack_chk_guard (libssp alone proves nothing:
                  any checked string function links it)
  signature       with --signed: an Authenticode certificate table
  cet             not met: the CET shadow-stack mark needs a linker option
                  GNU ld 2.40 does not have
  cfg             not met: Control Flow Guard needs a CRT that mingw-w64 10
                  does not have
"""

import hashlib
import os
import struct
import subprocess
import sys

import pefile

import release_layout

DIRECTORIES = [pefile.DIRECTORY_ENTRY[name] for name in
               ("IMAGE_DIRECTORY_ENTRY_DEBUG", "IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG")]
BASERELOC = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
DEBUG_TYPE_EX_DLLCHARACTERISTICS = pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS"]
CET_COMPAT = 0x1
MACHINES = {"x86": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
            "x64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}
GUARD = "__stack_chk_guard"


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
        listing = subprocess.run(["i686-w64-mingw32-objdump", "-d", path], capture_output=True, text=True,
                                 check=True).stdout
        _touched[key] = [line.strip() for line in listing.splitlines()
                         if "%fs:0x0," in line or line.rstrip().endswith("%fs:0x0") or "%fs:0x0)" in line]
    return _touched[key]


def guard_users(map_path):
    """(the program's own objects that reference the stack protector's
    guard, whether libssp defines it), from the cross-reference table of
    the link map (ld --cref). Paths relative to the build tree are the
    project's own; an archive's member reads libtext.a(text.cpp.obj)."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index("Cross Reference Table")
    except ValueError:
        raise ValueError(f"{map_path} has no cross-reference table (link with -Wl,--cref)") from None
    users, defined, in_guard = [], False, False
    for line in lines[start + 1:]:
        if line and not line[0].isspace():
            symbol, _, file = line.partition(" ")
            in_guard = symbol.lstrip("_") == GUARD.lstrip("_")
            if in_guard:
                defined = "libssp" in file   # the first file of an entry defines the symbol
            continue
        file = line.strip()
        if in_guard and file and not os.path.isabs(file):
            users.append(file)
    return users, defined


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
        users, defined = guard_users(map_path)
        found.append(("stack-protector", bool(users),
                      f"the guard is used by {len(users)} of its own objects: {' '.join(users)}" if users else
                      "none of its own objects uses the guard"
                      + (" (libssp is linked, for something else)" if defined else "")))
    except (OSError, ValueError) as error:
        found.append(("stack-protector", False, str(error)))
    if signed:
        has = image.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size > 0
        found.append(("signature", has, "certificate table" if has else "no certificate table"))
    found.append(("cet", None, "marked" if cet_compatible(image) else
                  "not marked: GNU ld 2.40 cannot set the shadow-stack mark"))
    found.append(("cfg", None, "GUARD_CF" if header.IMAGE_DLLCHARACTERISTICS_GUARD_CF else
                  "not built: mingw-w64 10's CRT has no Control Flow Guard support"))
    return [(rule, None if met is None else bool(met), why) for rule, met, why in found]


def main(argv):
    args = argv[1:]
    signed = "--signed" in args
    args = [a for a in args if a != "--signed"]
    if len(args) != 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 64
    release, build = args
    try:
        programs = release_layout.link_maps(release_layout.read(""), build)
    except (OSError, release_layout.LayoutError) as error:
        print(f"protections: {error}", file=sys.stderr)
        return 1
    lost = []
    for program, map_path in programs:
        try:
            found = rules(program, os.path.join(release, program), map_path, signed)
        except (OSError, ValueError) as error:
            lost.append(f"{program}: {error}")
            continue
        for rule, met, why in found:
            state = "met" if met else "not met (toolchain)" if met is None else "LOST"
            print(f"{program}: {rule}: {state}: {why}")
            if met is False:
                lost.append(f"{program}: {rule}: {why}")
    if lost:
        print("protections lost: " + "; ".join(lost), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
