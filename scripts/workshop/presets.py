"""The build trees, one per CMake preset (CMakePresets.json): configured
where they are not yet, built, and asked which tests a selection holds.

The trees compile through ccache (its own settings apply), so that a run
after a small change compiles only what changed; RELAUNCHER_CCACHE=0
compiles everything.
"""

import os
import re

from workshop.steps import ROOT, StepFailed, output, run

PRESETS = ("host", "windows", "windows64")


def cache(name=""):
    """The folder of the caches that outlive a run, or one of them."""
    base = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "relauncher")
    return os.path.join(base, name) if name else base


def tree(preset):
    return os.path.join(ROOT, "build", preset)


def compiler_launcher():
    return "" if os.environ.get("RELAUNCHER_CCACHE", "1") == "0" else "ccache"


def configure(preset):
    """Configures build/PRESET where it is not yet, or was with another
    compiler launcher or older presets; CMake and Ninja see every other
    change themselves, and a tree left alone keeps its files for whatever
    else reads them."""
    folder, launcher = tree(preset), compiler_launcher()
    cache_file = os.path.join(folder, "CMakeCache.txt")
    if os.path.isfile(os.path.join(folder, "build.ninja")) and os.path.isfile(cache_file) and \
            os.path.getmtime(cache_file) > os.path.getmtime(os.path.join(ROOT, "CMakePresets.json")):
        with open(cache_file, encoding="utf-8", errors="replace") as f:
            if re.search(rf"^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*={re.escape(launcher)}$", f.read(), re.M):
                return
    run(f"configuring build/{preset}",
        ["cmake", "-S", ROOT, "--preset", preset, f"-DCMAKE_C_COMPILER_LAUNCHER={launcher}",
         f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher}"], quiet=True)


def build(preset, targets=(), quiet=False):
    """Configures build/PRESET where it must and builds TARGETS (all when none)."""
    configure(preset)
    command = ["cmake", "--build", tree(preset)]
    if targets:
        command += ["--target", *targets]
    run(f"building build/{preset}", command, quiet=quiet)


def count_tests(preset, arguments):
    """How many tests of build/PRESET CTest's ARGUMENTS select."""
    listing = output(f"listing the tests of build/{preset}", ["ctest", "--test-dir", tree(preset), "-N", *arguments])
    found = re.search(r"^Total Tests: (\d+)$", listing, re.M)
    if not found:
        raise StepFailed(f"listing the tests of build/{preset}", "CTest's listing has no total", listing[-500:])
    return int(found.group(1))


def version():
    """The version the Windows trees build."""
    with open(os.path.join(tree("windows"), "version.txt"), encoding="utf-8") as f:
        return f.read().strip()
