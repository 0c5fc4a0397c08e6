"""The release's files, as workshop.layout reads scripts/release-layout.txt:
the review's scripts run from this folder, and read the list as the release
does."""

import os
import sys

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if SCRIPTS not in sys.path:
    sys.path.insert(0, SCRIPTS)

from workshop.layout import (LIST, Entry, LayoutError, link_map, link_maps, named, presets, programs,  # noqa: E402
                             read, version, zip_name)

__all__ = ["LIST", "Entry", "LayoutError", "link_map", "link_maps", "named", "presets", "programs", "read", "version",
           "zip_name"]
