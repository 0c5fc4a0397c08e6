"""The test run: builds every tree and runs every test this host can run
(docs/testing.md says how). CTest does the rest; what is left here is what
CTest cannot do: choose what this host runs, run the emulated machine's
lane, and put the verdicts together, from each lane's JUnit report.

  scripts/test.sh [CTEST ARGUMENT...]
"""

import argparse
import contextlib
import json
import os
import tempfile
import time

from workshop import commands, files, machine, settings, setup, trees, wine
from workshop.commands import StepFailed, say

# While the host's suites run, this holds part of the machine's lanes: the
# host's tests keep the processors their time bounds were measured with.
HOLD = "x86.machine_waits_for_the_host"
HELD_SHARE = 0.5
# The machine's memory, MiB: its kernel and prefixes, and per processor.
MACHINE_MEMORY, MEMORY_PER_PROCESSOR = 2048, 768
# The machine's processors, of the host's: QEMU's threads that serve the
# guest's files need processors of their own, and on 15 the 32-bit suites
# took 128 s with 8 guest processors, 168 s with 15 (docs/decisions.md).
MACHINE_SHARE = 0.5
WINE_DID_NOT_START = 3   # x86-suites' exit code


def machine_processors(width):
    return max(2, round(width * MACHINE_SHARE))


def suite_folder(work, presets, extra=""):
    """A CTest folder in WORK over the trees PRESETS, with EXTRA lines."""
    folder = tempfile.mkdtemp(prefix="ctest.", dir=work)
    files.write_text(os.path.join(folder, "CTestTestfile.cmake"),
                     "subdirs(" + " ".join(f'"{trees.tree(p)}"' for p in presets) + ")\n" + extra)
    return folder


def ctest(folder, width, slots, report, arguments, *more):
    """CTest over FOLDER, WIDTH tests at once; its exit code."""
    return commands.run("running the tests", ["ctest", "--test-dir", folder, "--output-on-failure", "--parallel",
                                              str(width), "--resource-spec-file", slots, "--output-junit", report,
                                              *more, *arguments], show=True, check=False)


def verdict(what, status, report, selected, where, leave_out=()):
    """(one line on a CTest run, whether it failed): it failed when a test
    failed or did not run, when it ran another number of tests than SELECTED,
    or when it wrote no report."""
    found = trees.results(report, leave_out)
    if found is None:
        return f"{what}: FAILED: CTest wrote no results (exit {status}; see above)", True
    if found.failed:
        shown = ", ".join(found.failed[:5]) + (", ..." if len(found.failed) > 5 else "")
        return f"{what}: FAILED: {len(found.failed)} of {found.count} ({shown}; see above)", True
    if found.count != len(selected):
        return f"{what}: FAILED: ran {found.count} of the {len(selected)} tests selected", True
    if status != 0:
        return f"{what}: FAILED: CTest ended with exit code {status} though every test passed (see above)", True
    return f"{what}: passed: all {found.count} ({where})", False


class Run:
    def __init__(self, work, arguments):
        self.work, self.arguments, self.width = work, arguments, settings.width()
        self.slots = os.path.join(work, "wine-slots.json")
        wine.write_slots_file(self.slots, min(self.width, wine.slots_here()))
        self.started = self.last = time.monotonic()
        self.phases, self.lines, self.failed = [], [], False

    def phase(self, name):
        self.phases.append(f"{name} {round(time.monotonic() - self.last)} s")
        self.last = time.monotonic()

    def lane(self, what, presets, arguments):
        """The selected tests of PRESETS here; nothing where none is selected."""
        folder = suite_folder(self.work, presets)
        selected = trees.tests(folder, arguments)
        if selected:
            report = os.path.join(self.work, f"{what.replace(' ', '-')}.junit.xml")
            self.said(*verdict(what, ctest(folder, self.width, self.slots, report, arguments), report, selected,
                               "on this host"))
            self.phase(what)
        return selected

    def said(self, line, failed=False):
        self.lines.append(line)
        self.failed |= failed

    def summary(self, selected):
        if not selected:
            why = " (RELAUNCHER_SKIP_X86_EMULATION leaves out the 32-bit suites)" if settings.SKIP_X86_EMULATION else ""
            say(f"FAILED: no test to run{why}; the arguments select none: {' '.join(self.arguments)}")
            say("('ctest --preset <host|windows|windows64> -N' lists the names)")
            return 1
        print()
        for line in self.lines:
            say(line)
        say(f"time by phase: {', '.join(self.phases)}; total {round(time.monotonic() - self.started)} s")
        return 1 if self.failed else 0


def run_split(run):
    """Where the kernel refuses 32-bit code: the 32-bit suites in the
    emulated machine, what they use that runs no 32-bit process first here,
    and the rest here beside the machine."""
    windows, skip = suite_folder(run.work, ["windows"]), settings.SKIP_X86_EMULATION
    x86_here = [] if skip else trees.tests(windows, ["--label-exclude", "^wine-x86$", *run.arguments])
    made = sorted({f for t in x86_here for f in t.properties.get("FIXTURES_SETUP", [])})
    excluded = [a for f in made for a in ("--fixture-exclude-setup", f"^{f}$")]
    in_machine = [] if skip else trees.tests(windows, ["--label-regex", "^wine-x86$", *excluded, *run.arguments])
    if skip:
        say(f"32-bit programs cannot run on this host ({wine.missing_reason()}), and RELAUNCHER_SKIP_X86_EMULATION "
            "is set: running the host and 64-bit suites only")
        run.said("32-bit suites: did not run (RELAUNCHER_SKIP_X86_EMULATION is set)")
    elif in_machine:
        setup.require("tests", machine=True)
        say(f"32-bit programs cannot run on this host ({wine.missing_reason()}): the host signs and packs for the "
            f"32-bit suites, which then run in an emulated 64-bit machine of {machine_processors(run.width)} processors "
            "while the host and "
            "64-bit suites run here")
    if x86_here:
        run.lane("32-bit tests here", ["windows"], ["--label-exclude", "^wine-x86$", *run.arguments])
    lane = MachineLane(run, excluded) if in_machine else None
    try:
        here = run.lane("host and 64-bit suites", ["host", "windows64"], run.arguments)
        if lane:
            lane.finish(in_machine)
    finally:
        if lane:
            lane.end()
    return run.summary(x86_here or in_machine or here)


class MachineLane:
    """The 32-bit suites in the emulated machine, in the background, as wide
    as the host; its output in a file, shown at the end, and its results in
    a folder of the project, which the machine shares."""

    def __init__(self, run, excluded):
        self.run, self.folder = run, tempfile.mkdtemp(prefix="x86-lane.", dir=run.work)
        self.log, self.host_busy = os.path.join(self.folder, "output"), os.path.join(self.folder, "host-busy")
        files.write_text(self.host_busy, "")
        processors = machine_processors(run.width)
        memory = min(MACHINE_MEMORY + MEMORY_PER_PROCESSOR * processors, settings.memory() // 2 >> 20)
        self.process = commands.start(
            "starting the emulated machine",
            [settings.PYTHON, "-m", "workshop.machine", "run", "--processors", processors, "--memory", memory,
             "--host-busy", self.host_busy, "--in-memory", os.path.join(trees.tree("windows"), "wine"),
             "--report", os.path.join(self.folder, "machine.json"),
             settings.PYTHON, "-m", "workshop.testrun", "x86-suites", "--results", self.folder,
             "--width", processors, *excluded, *run.arguments], log=self.log)

    def finish(self, selected):
        files.remove(self.host_busy)
        status = commands.finished("running the 32-bit suites", self.process)
        self.run.phase("the 32-bit suites' wait after the host's")
        say("the 32-bit suites, in the emulated machine:")
        print(files.read_text(self.log, ""), end="")
        if status in (WINE_DID_NOT_START, machine.MACHINE_FAILURE):
            self.run.said("32-bit suites: FAILED: " + ("Wine did not start in the emulated machine"
                          if status == WINE_DID_NOT_START else "the emulated machine failed (the line above says how)"),
                          True)
        else:
            self.run.said(*verdict("32-bit suites", status, os.path.join(self.folder, "x86.junit.xml"), selected,
                                   "Wine's 32-bit loader in the emulated machine", (HOLD,)))
        booted = None
        with contextlib.suppress(ValueError):
            booted = json.loads(files.read_text(os.path.join(self.folder, "machine.json"), "{}")).get("booted_in")
        found = trees.results(os.path.join(self.folder, "x86.junit.xml"))
        self.run.phases.append(f"in the machine beside them: boot {booted or '?'} s, 32-bit suites "
                               f"{found.seconds if found else '?'} s")

    def end(self):
        files.remove(self.host_busy)
        commands.end(self.process)


def x86_suites(results, width, arguments):
    """The 32-bit suites with Wine's 32-bit loader, here in the emulated
    machine, WIDTH at once; their JUnit report in RESULTS, for the
    host. Exit code 3: Wine does not start."""
    if not wine.wine32_runs():
        say(f"FAILED: 32-bit Windows programs cannot run here either ({wine.missing_reason()})")
        return WINE_DID_NOT_START
    with tempfile.TemporaryDirectory() as lanes:
        slots = os.path.join(lanes, "wine-slots.json")
        wine.write_slots_file(slots, width)
        # A test CTest starts first, as the costliest, and that holds part of
        # the lanes while the machine keeps /run/job/host-busy.
        held = max(1, round(width * HELD_SHARE)) if width > 1 else 0
        hold = "" if not held else (
            f'add_test({HOLD} /bin/sh -c "while [ -e /run/job/host-busy ]; do sleep 1; done")\n'
            f"set_tests_properties({HOLD} PROPERTIES LABELS wine-x86 COST 100000 PROCESSORS {held} TIMEOUT 3600)\n")
        # A test past its time-out here is Wine hanging (once, a suite whose
        # cases had all passed never ended): CTest runs it once more; a
        # failed assertion is never run again.
        return ctest(suite_folder(lanes, ["windows"], hold), width, slots, os.path.join(results, "x86.junit.xml"),
                     arguments, "--label-regex", "^wine-x86$", "--repeat", "after-timeout:2")


def test_run(arguments):
    setup.require("tests")
    os.makedirs(settings.BUILD, exist_ok=True)   # the machine shares the project, and so this folder
    with tempfile.TemporaryDirectory(prefix=".test-run.", dir=settings.BUILD) as work:
        run = Run(work, arguments)
        try:
            for preset in trees.PRESETS:
                trees.build(preset)
            run.phase("builds")
            if not wine.wine32_runs():
                return run_split(run)
            say(f"this host runs 32-bit and 64-bit Windows programs: the host, 32-bit and 64-bit suites, {run.width} "
                "at once")
            return run.summary(run.lane("all suites", trees.PRESETS, arguments))
        finally:
            # What the trees' fixtures end, should the run have been cut short.
            for preset in trees.PROCESSORS.values():
                with contextlib.suppress(StepFailed):
                    wine.end_servers(os.path.join(trees.tree(preset), "wine"))


def entry(argv):
    # Every argument but -h is CTest's: parse_known_args hands them on, in order.
    if argv[:1] == ["x86-suites"]:
        commands.name = "x86-suites"
        parser = argparse.ArgumentParser(prog="testrun x86-suites", allow_abbrev=False)
        parser.add_argument("--results", required=True, help="the folder for the report the host reads")
        parser.add_argument("--width", type=int, required=True, help="tests at once")
        known, ctest_arguments = parser.parse_known_args(argv[1:])
        return x86_suites(known.results, known.width, ctest_arguments)
    parser = argparse.ArgumentParser(prog="test.sh", allow_abbrev=False, usage="%(prog)s [CTEST ARGUMENT...]",
                                     description=__doc__.split("\n\n")[0],
                                     epilog="Every argument goes to CTest (ctest --help).")
    return test_run(parser.parse_known_args(argv)[1])


if __name__ == "__main__":
    commands.main(entry, "test.sh")
