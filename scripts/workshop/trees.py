"""The build trees, one per CMake preset: configured where they are not,
built (through ccache unless RELAUNCHER_CCACHE=0), and asked what they hold
through what CTest gives programs: its JSON listing of a selection
(--show-only=json-v1) and its JUnit report of a run (--output-junit).
"""

import json
import os
import re
import xml.etree.ElementTree as ElementTree
from typing import List, NamedTuple

from workshop import commands, settings
from workshop.commands import StepFailed

PRESETS = ("host", "windows", "windows64")
# What CMake's file API is asked (the targets a tree builds, for the
# documents' test): a query file in the tree, answered at every configure.
CODEMODEL_QUERY = os.path.join(".cmake", "api", "v1", "query", "codemodel-v2")
# The folder of the release's programs, by the tree that builds them.
PROCESSORS = {"x86": "windows", "x64": "windows64"}


def tree(preset):
    return os.path.join(settings.BUILD, preset)


def configure(preset):
    """Configures build/PRESET as the presets say now (a tree configured
    already takes a third of a second), with the file API's query in it."""
    query = os.path.join(tree(preset), CODEMODEL_QUERY)
    os.makedirs(os.path.dirname(query), exist_ok=True)
    open(query, "a").close()
    commands.run(f"configuring build/{preset}", ["cmake", "-S", settings.ROOT, "--preset", preset,
                                                 f"-DCMAKE_CXX_COMPILER_LAUNCHER={'ccache' if settings.CCACHE else ''}"])


def build(preset, targets=(), show=True):
    """Configures build/PRESET where it must and builds TARGETS (all when none)."""
    configure(preset)
    commands.run(f"building build/{preset}", ["cmake", "--build", tree(preset), *(["--target", *targets] if targets
                                                                                  else [])], show=show)


class Test(NamedTuple):
    name: str
    properties: dict

    @property
    def labels(self):
        return self.properties.get("LABELS", [])


def tests(folder, arguments=()):
    """The tests of the CTest folder FOLDER that CTest's selection ARGUMENTS
    holds, fixtures added, as CTest lists them (--show-only=json-v1)."""
    step = f"listing the tests of {os.path.relpath(folder, settings.ROOT)}"
    listing = commands.output(step, ["ctest", "--test-dir", folder, "--show-only=json-v1", *arguments])
    try:
        # CTest says on the same stream what it could not take (a pattern
        # that is no regular expression) before the listing.
        found = json.loads(listing[re.search(r"^\{", listing, re.M).start():])["tests"]
        return [Test(t["name"], {p["name"]: p["value"] for p in t.get("properties", [])}) for t in found]
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise StepFailed(step, f"CTest's listing is not what --show-only=json-v1 gives ({error})",
                         listing[-500:]) from None


class Results(NamedTuple):
    passed: List[str]
    failed: List[str]      # failed, timed out, skipped or not run
    seconds: int           # the run's, from its start to its end

    @property
    def count(self):
        return len(self.passed) + len(self.failed)


def results(report, leave_out=()):
    """What a CTest run's JUnit report says of each test, those named in
    LEAVE_OUT aside; None where there is no report."""
    try:
        suite = ElementTree.parse(report).getroot()
    except FileNotFoundError:
        return None
    except ElementTree.ParseError as error:
        raise StepFailed("reading the tests' results", f"{report} is no JUnit report: {error}") from None
    passed, failed = [], []
    for case in suite.iter("testcase"):
        if case.get("name") not in leave_out:
            (passed if case.get("status") == "run" else failed).append(case.get("name"))
    return Results(passed, failed, int(float(suite.get("time", "0"))))
