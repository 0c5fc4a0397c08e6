#!/usr/bin/env python3
"""The protections that Windows scanners (BinSkim and the like) read from a
program's PE image, checked on the release's programs.

  protections.py [--signed] PROGRAM...

For each program, one line per rule: met, or not met and why. Exit code 1
when a rule that the release meets is lost in any program; the rules that
this toolchain cannot meet are shown as such and fail nothing.

The rules:
  aslr            DYNAMIC_BASE, with the relocations still in the image
  high-entropy-va HIGH_ENTROPY_VA (64-bit programs)
  nx              NX_COMPAT
  no-wx-section   no section both writable and executable
  no-shared-write no section both shared and writable
  seh             32-bit programs: a SafeSEH table, or NO_SEH and no code
                  that touches the SEH chain (fs:[0])
  stack-protector libssp's guard is linked in (its failure message is there)
  signature       with --signed: an Authenticode certificate table
  cet             not met: the CET shadow-stack mark needs a linker option
                  GNU ld 2.40 does not have
  cfg             not met: Control Flow Guard needs a CRT that mingw-w64 10
                  does not have
"""

import struct
import subprocess
import sys

DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT, NO_SEH, GUARD_CF = 0x40, 0x20, 0x100, 0x400, 0x4000
RELOCS_STRIPPED = 0x1
MEM_SHARED, MEM_EXECUTE, MEM_WRITE = 0x10000000, 0x20000000, 0x80000000
DIR_SECURITY, DIR_BASERELOC, DIR_DEBUG, DIR_LOAD_CONFIG = 4, 5, 6, 10
DEBUG_TYPE_EX_DLLCHARACTERISTICS, CET_COMPAT = 20, 0x1
STACK_SMASHING = b"*** stack smashing detected ***"


class Image:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("not a PE image (no MZ header)")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image (no PE signature)")
        self.machine, sections, _, _, _, optional_size, self.characteristics = struct.unpack_from("<HHIIIHH", d, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", d, opt)[0]
        self.is64 = self.magic == 0x20B
        self.dll_characteristics = struct.unpack_from("<H", d, opt + 70)[0]
        directories = opt + (112 if self.is64 else 96)
        count = struct.unpack_from("<I", d, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", d, directories + 8 * i) for i in range(count)]
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            name, vsize, va, raw_size, raw = struct.unpack_from("<8sIIII", d, table + 40 * i)
            flags = struct.unpack_from("<I", d, table + 40 * i + 36)[0]
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"), va, vsize, raw, raw_size, flags))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, va, vsize, raw, raw_size, _ in self.sections:
            if va <= rva < va + max(vsize, raw_size):
                return raw + rva - va
        return None

    def load_config_seh_table(self):
        """(SEHandlerTable, SEHandlerCount) of a 32-bit image, or (0, 0)."""
        rva, size = self.directory(DIR_LOAD_CONFIG)
        at = self.offset(rva) if rva else None
        if at is None or size < 72:
            return 0, 0
        return struct.unpack_from("<II", self.data, at + 64)

    def cet_compatible(self):
        rva, size = self.directory(DIR_DEBUG)
        at = self.offset(rva) if rva else None
        for i in range(size // 28 if at is not None else 0):
            kind, data_size, _, raw = struct.unpack_from("<IIII", self.data, at + 28 * i + 12)
            if kind == DEBUG_TYPE_EX_DLLCHARACTERISTICS and data_size >= 4:
                return bool(struct.unpack_from("<I", self.data, raw)[0] & CET_COMPAT)
        return False


def seh_chain_touched(path):
    """The instructions of a 32-bit image that address fs:[0], the head of the
    thread's SEH chain: registering a handler means writing it."""
    listing = subprocess.run(["i686-w64-mingw32-objdump", "-d", path], capture_output=True, text=True, check=True).stdout
    return [line.strip() for line in listing.splitlines()
            if "%fs:0x0," in line or line.rstrip().endswith("%fs:0x0") or "%fs:0x0)" in line]


def rules(path, signed):
    """[(rule, met, why)] for one program; met is None for what cannot be met."""
    image = Image(path)
    flags = image.dll_characteristics
    relocations = image.directory(DIR_BASERELOC)[1] > 0 and not image.characteristics & RELOCS_STRIPPED
    found = [
        ("aslr", bool(flags & DYNAMIC_BASE) and relocations,
         "DYNAMIC_BASE, relocations kept" if flags & DYNAMIC_BASE and relocations else
         "no DYNAMIC_BASE" if not flags & DYNAMIC_BASE else "DYNAMIC_BASE without relocations"),
    ]
    if image.is64:
        found.append(("high-entropy-va", bool(flags & HIGH_ENTROPY_VA),
                      "HIGH_ENTROPY_VA" if flags & HIGH_ENTROPY_VA else "no HIGH_ENTROPY_VA"))
    found.append(("nx", bool(flags & NX_COMPAT), "NX_COMPAT" if flags & NX_COMPAT else "no NX_COMPAT"))
    wx = [s[0] for s in image.sections if s[5] & MEM_WRITE and s[5] & MEM_EXECUTE]
    found.append(("no-wx-section", not wx, "none" if not wx else "writable and executable: " + " ".join(wx)))
    shared = [s[0] for s in image.sections if s[5] & MEM_WRITE and s[5] & MEM_SHARED]
    found.append(("no-shared-write", not shared, "none" if not shared else "shared and writable: " + " ".join(shared)))
    if not image.is64:
        table, count = image.load_config_seh_table()
        if table and count:
            found.append(("seh", True, f"SafeSEH table of {count} handlers"))
        else:
            touched = seh_chain_touched(path)
            ok = bool(flags & NO_SEH) and not touched
            why = ("NO_SEH, and no instruction addresses fs:[0]" if ok else
                   "neither a SafeSEH table nor NO_SEH" if not flags & NO_SEH else
                   f"NO_SEH, but code addresses fs:[0]: {touched[0]}")
            found.append(("seh", ok, why))
    guard = STACK_SMASHING in image.data
    found.append(("stack-protector", guard, "libssp's guard linked" if guard else "no stack protector linked"))
    if signed:
        has = image.directory(DIR_SECURITY)[1] > 0
        found.append(("signature", has, "certificate table" if has else "no certificate table"))
    found.append(("cet", None, "marked" if image.cet_compatible() else
                  "not marked: GNU ld 2.40 cannot set the shadow-stack mark"))
    found.append(("cfg", None, "GUARD_CF" if flags & GUARD_CF else
                  "not built: mingw-w64 10's CRT has no Control Flow Guard support"))
    return found


def main(argv):
    args = argv[1:]
    signed = "--signed" in args
    programs = [a for a in args if a != "--signed"]
    if not programs:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 64
    lost = []
    for path in programs:
        try:
            found = rules(path, signed)
        except (OSError, ValueError, struct.error) as error:
            lost.append(f"{path}: {error}")
            continue
        for rule, met, why in found:
            state = "met" if met else "not met (toolchain)" if met is None else "LOST"
            print(f"{path}: {rule}: {state}: {why}")
            if met is False:
                lost.append(f"{path}: {rule}: {why}")
    if lost:
        print("protections lost: " + "; ".join(lost), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
