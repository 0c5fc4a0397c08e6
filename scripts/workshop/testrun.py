"""The test run: builds every tree and runs every test this host can run.
CTest does the rest itself (each tree's Wine comes up and ends by fixtures,
each Wine test gets a slot of its tree's prefixes, the longest start first);
what is left here is what CTest cannot do: choose what this host runs, run
the emulated machine's lane, and put the verdicts together.

  scripts/test.sh [CTEST ARGUMENT...]

Its arguments go to CTest (e.g. -R x64. or -L wine-x64); a selection that
holds no test is a failure, never a green run. It uses no network. CTest
lists the selected tests after the builds (--show-only=json-v1), so a test
just added is there, and each lane's verdict and counts come from CTest's
JUnit report (--output-junit).

The run is as wide as the host: RELAUNCHER_JOBS tests at once (else one per
processor the run may use), as many Wine slots, and as many processors for
the emulated machine. Where this host runs 32-bit programs, one CTest run
over all trees. Where its kernel refuses 32-bit code, the host first runs
what the 32-bit suites need that runs no 32-bit process (signing, the
consumer's build); then the 32-bit suites (label wine-x86) run in the
emulated 64-bit machine (workshop.machine) while CTest runs the host and
64-bit suites here. RELAUNCHER_SKIP_X86_EMULATION=1 leaves the machine out,
and the summary says the 32-bit suites did not run.
"""

import argparse
import contextlib
import json
import os
import tempfile
import threading
import time

from workshop import commands, files, machine, settings, setup, trees, wine
from workshop.commands import StepFailed, say

# What the host's suites hold of the machine while they run: the machine's
# other lanes wait, so that the host's tests keep the processors their time
# bounds were measured with (x86.machine_waits_for_the_host, no test of the
# project).
HOLD = "x86.machine_waits_for_the_host"
HELD_SHARE = 0.5
# The machine's memory: its kernel and Wine's prefixes in memory, and what
# each processor's tests take.
MACHINE_MEMORY, MEMORY_PER_PROCESSOR = 2048, 768
# x86-suites' exit code when Wine does not start in the machine.
WINE_DID_NOT_START = 3


def suite_folder(work, presets, extra=""):
    """A CTest folder of WORK over the trees PRESETS, and EXTRA lines of its own."""
    folder = tempfile.mkdtemp(prefix="ctest.", dir=work)
    files.write_text(os.path.join(folder, "CTestTestfile.cmake"),
                     "subdirs(" + " ".join(f'"{trees.tree(p)}"' for p in presets) + ")\n" + extra)
    return folder


def ctest(folder, arguments, report, width, slots_file):
    """CTest over FOLDER, WIDTH tests at once, its JUnit report in REPORT;
    its exit code. Its output goes to ours."""
    return commands.run("running the tests", ["ctest", "--test-dir", folder, "--output-on-failure",
                                              "--parallel", str(width), "--resource-spec-file", slots_file,
                                              "--output-junit", report, *arguments], show=True, check=False)


def verdict(what, status, report, selected, where, leave_out=()):
    """One line on a CTest run from its JUnit report, and whether it failed:
    when a test failed or did not run, when it ran another number of tests
    than SELECTED, or when it wrote no report."""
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


def nothing_selected(arguments, why=""):
    say(f"FAILED: no test to run{f' ({why})' if why else ''}; the arguments select none: {' '.join(arguments)}")
    say("('ctest --preset <host|windows|windows64> -N' lists the names)")
    return 1


class Run:
    """One test run: its folder, its phases and its lines."""

    def __init__(self, work, arguments):
        self.work, self.arguments = work, arguments
        self.width = settings.width()
        self.slots = os.path.join(work, "wine-slots.json")
        wine.write_slots_file(self.slots, min(self.width, wine.slots_here()))
        self.started = self.last = time.monotonic()
        self.phases, self.lines, self.failed = [], [], False

    def phase(self, name):
        now = time.monotonic()
        self.phases.append(f"{name} {round(now - self.last)} s")
        self.last = now

    def lane(self, what, presets, arguments, where):
        """The selected tests of PRESETS here, as one CTest run; nothing
        where none is selected."""
        folder = suite_folder(self.work, presets)
        selected = trees.tests(folder, arguments)
        if selected:
            report = os.path.join(self.work, f"{what.replace(' ', '-')}.junit.xml")
            status = ctest(folder, arguments, report, self.width, self.slots)
            self.said(*verdict(what, status, report, selected, where))
        return selected

    def said(self, line, failed=False):
        self.lines.append(line)
        self.failed |= failed

    def summary(self):
        print()
        for line in self.lines:
            say(line)
        say(f"time by phase: {', '.join(self.phases)}; total {round(time.monotonic() - self.started)} s")
        return 1 if self.failed else 0


def run_here(run):
    """Where this host runs 32-bit programs: every tree in one CTest run."""
    say(f"this host runs 32-bit and 64-bit Windows programs: the host, 32-bit and 64-bit suites, {run.width} at once")
    if not run.lane("all suites", trees.PRESETS, run.arguments, "on this host"):
        return nothing_selected(run.arguments)
    run.phase("suites")
    return run.summary()


def run_split(run):
    """Where the kernel refuses 32-bit code: the 32-bit suites in the
    emulated machine, the rest here."""
    windows = suite_folder(run.work, ["windows"])
    # What the 32-bit suites use that needs no 32-bit process runs here
    # first, and the machine leaves out the fixtures it set up.
    x86_here = [] if settings.SKIP_X86_EMULATION else \
        trees.tests(windows, ["--label-exclude", "^wine-x86$", *run.arguments])
    made = sorted({f for t in x86_here for f in t.properties.get("FIXTURES_SETUP", [])})
    excluded = [a for f in made for a in ("--fixture-exclude-setup", f"^{f}$")]
    in_machine = [] if settings.SKIP_X86_EMULATION else \
        trees.tests(windows, ["--label-regex", "^wine-x86$", *excluded, *run.arguments])
    why = wine.missing_reason()
    if settings.SKIP_X86_EMULATION:
        say(f"32-bit programs cannot run on this host ({why}), and RELAUNCHER_SKIP_X86_EMULATION is set: "
            "running the host and 64-bit suites only")
    elif in_machine:
        setup.require("tests", machine=True)
        say(f"32-bit programs cannot run on this host ({why}): the host signs and packs for the 32-bit suites, "
            f"which then run in an emulated 64-bit machine of {run.width} processors while the host and 64-bit "
            "suites run here")
    if x86_here:
        run.lane("32-bit tests here", ["windows"], ["--label-exclude", "^wine-x86$", *run.arguments], "on this host")
        run.phase("32-bit tests for the machine")
    lane = MachineLane(run, excluded) if in_machine else None
    try:
        here = run.lane("host and 64-bit suites", ["host", "windows64"], run.arguments, "on this host")
        if here:
            run.phase("host and 64-bit suites")
        if lane:
            lane.finish(in_machine)
        elif settings.SKIP_X86_EMULATION:
            run.said("32-bit suites: did not run (RELAUNCHER_SKIP_X86_EMULATION is set)")
    finally:
        if lane:
            lane.end()
    if not (x86_here or in_machine or here):
        return nothing_selected(run.arguments, "RELAUNCHER_SKIP_X86_EMULATION leaves out the 32-bit suites"
                                if settings.SKIP_X86_EMULATION else "")
    return run.summary()


class MachineLane:
    """The 32-bit suites in the emulated machine, in the background, as wide
    as the host: its output in a file, shown at the end; its results in a
    folder of the project, which the machine shares."""

    def __init__(self, run, excluded):
        self.run = run
        self.folder = tempfile.mkdtemp(prefix="x86-lane.", dir=run.work)
        self.log, self.host_busy = os.path.join(self.folder, "output"), os.path.join(self.folder, "host-busy")
        open(self.host_busy, "w").close()
        processors = run.width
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
        print()
        say("the 32-bit suites, in the emulated machine:")
        print(files.read_text(self.log, ""), end="")
        if status == WINE_DID_NOT_START:
            self.run.said("32-bit suites: FAILED: Wine did not start in the emulated machine", True)
        elif status == machine.MACHINE_FAILURE:
            self.run.said("32-bit suites: FAILED: the emulated machine failed (the line above says how)", True)
        else:
            self.run.said(*verdict("32-bit suites", status, os.path.join(self.folder, "x86.junit.xml"), selected,
                                   "Wine's 32-bit loader in the emulated machine", (HOLD,)))
        took = {}
        for name in ("machine.json", "x86-times.json"):
            with contextlib.suppress(ValueError, TypeError):
                took.update(json.loads(files.read_text(os.path.join(self.folder, name), "")))
        self.run.phases.append("in the machine beside them: " + ", ".join(
            f"{what} {took.get(key, '?')} s" for what, key in (("boot", "booted_in"), ("32-bit suites", "suites"))))

    def end(self):
        files.remove(self.host_busy)
        commands.end(self.process)


def test_run(arguments):
    setup.require("tests")
    # In the project tree, which the emulated machine shares.
    os.makedirs(settings.BUILD, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".test-run.", dir=settings.BUILD) as work:
        run = Run(work, arguments)
        try:
            for preset in trees.PRESETS:
                trees.build(preset)
            run.phase("builds")
            return run_here(run) if wine.wine32_runs() else run_split(run)
        finally:
            # What the trees' fixtures end, should the run have been cut short.
            for preset in trees.PROCESSORS.values():
                with contextlib.suppress(StepFailed):
                    wine.end_servers(os.path.join(trees.tree(preset), "wine"))


def watch_for_hangs(folder, stop):
    """Every minute, the machine's processes into FOLDER/ps; the last list
    before a time-out is kept as FOLDER/ps-before-time-out."""
    log, kept = os.path.join(folder, "log"), os.path.join(folder, "ps-before-time-out")
    while not stop.wait(60):
        listing = commands.capture("listing processes", ["ps", "-eo", "pid,ppid,stat,etime,wchan:24,args"],
                                   check=False).stdout
        if "***Timeout" in (files.read_text(log) or "") and not os.path.exists(kept):
            os.replace(os.path.join(folder, "ps"), kept)
        files.write_text(os.path.join(folder, "ps"), listing)


def x86_suites(results, width, arguments):
    """The 32-bit suites with Wine's 32-bit loader, here (in the emulated
    machine), WIDTH at once, their JUnit report and times in the folder
    RESULTS, which the host reads. Exit code 3: Wine does not start."""
    if not wine.wine32_runs():
        say(f"FAILED: 32-bit Windows programs cannot run here either ({wine.missing_reason()})")
        return WINE_DID_NOT_START
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as lanes:
        slots = os.path.join(lanes, "wine-slots.json")
        wine.write_slots_file(slots, width)
        # While the host's suites run (the machine keeps /run/job/host-busy
        # until they have ended), a test that CTest starts first, as the
        # costliest, holds part of the machine's lanes.
        held = max(1, round(width * HELD_SHARE)) if width > 1 else 0
        hold = "" if not held else (
            f'add_test({HOLD} /bin/sh -c "while [ -e /run/job/host-busy ]; do sleep 1; done")\n'
            f"set_tests_properties({HOLD} PROPERTIES LABELS wine-x86 COST 100000 PROCESSORS {held} TIMEOUT 3600)\n")
        folder = suite_folder(lanes, ["windows"], hold)
        # Every wait of the harness and the tests has a bound, so a test that
        # runs into its time-out here is Wine hanging: once, a suite printed
        # that all its cases passed and its process then never ended. CTest
        # runs such a test once more; a failed assertion is never run again.
        stop = threading.Event()
        threading.Thread(target=watch_for_hangs, args=(lanes, stop), daemon=True).start()
        log = os.path.join(lanes, "log")
        status = commands.run("running the 32-bit suites",
                              ["ctest", "--test-dir", folder, "--label-regex", "^wine-x86$", "--output-on-failure",
                               "--parallel", str(width), "--resource-spec-file", slots, "--repeat", "after-timeout:2",
                               "--output-junit", os.path.join(results, "x86.junit.xml"), "--output-log", log,
                               *arguments], show=True, check=False)
        stop.set()
        if "***Timeout" in (files.read_text(log) or ""):
            say("a test ran into its time-out; the machine's processes a minute or less before:")
            print(files.read_text(os.path.join(lanes, "ps-before-time-out"), ""), end="")
        files.write_text(os.path.join(results, "x86-times.json"),
                         json.dumps({"suites": round(time.monotonic() - started)}) + "\n")
    return status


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
