"""The release's files, read from scripts/release-layout.txt: the one list
that scripts/release.sh and scripts/check-release.sh read too."""

import os
from typing import List, NamedTuple, Tuple

LIST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "release-layout.txt")
KINDS = {"program", "source", "built", "notices", "sbom", "text"}


class LayoutError(Exception):
    pass


class Entry(NamedTuple):
    name: str              # the path in the zip
    kind: str
    source: Tuple[str, ...]


def read(version, path=LIST) -> List[Entry]:
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if len(words) < 2 or words[1] not in KINDS:
                raise LayoutError(f"{path}:{number}: not ENTRY KIND [FROM...]: {line.strip()}")
            entries.append(Entry(words[0].replace("{version}", version), words[1], tuple(words[2:])))
    for kind in ("notices", "sbom"):
        if sum(e.kind == kind for e in entries) != 1:
            raise LayoutError(f"{path}: not one entry of kind {kind}")
    return entries


def named(entries, kind) -> str:
    return next(e.name for e in entries if e.kind == kind)


def programs(entries) -> List[Entry]:
    return [e for e in entries if e.kind == "program"]


def link_maps(entries, build) -> List[Tuple[str, str]]:
    """[(program, its link map)] for the build trees under BUILD."""
    return [(e.name, os.path.join(build, e.source[0], "link-maps", e.source[1] + ".map")) for e in programs(entries)]
