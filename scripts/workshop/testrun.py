"""The test run: builds every tree and runs every test this host can run, the
host build natively (sanitizers, fuzz targets), the Windows builds under
Wine. Its arguments go to CTest (e.g. -R x64. or -L wine-x64); a selection
that holds no test is a failure, never a green run. It uses no network: it
checks that scripts/setup.sh has set the host up, and fetches nothing.

  python3 -m workshop.testrun [CTEST ARGUMENT...]                              (scripts/test.sh)
  python3 -m workshop.testrun x86-suites --results FOLDER [CTEST ARGUMENT...]  in the emulated machine

The trees are built first; then CTest lists the tests the selection holds
(--show-only=json-v1), so that a test just added to a CMakeLists.txt is
there, and every CTest run writes a JUnit report (--output-junit), from
which the verdict and the counts are taken.

Where this host runs 32-bit programs, one CTest run over all trees. Where
its kernel refuses 32-bit code, the host first runs what the 32-bit suites
use that needs no 32-bit process (signing and packing); then the 32-bit
suites (label wine-x86) run in the emulated 64-bit machine (workshop.machine)
with Wine's 32-bit loader while CTest runs the host and 64-bit suites here,
and the last lines sum up both. RELAUNCHER_SKIP_X86_EMULATION=1 leaves the
machine out for a quick loop, and the summary says the 32-bit suites did not
run. It ends with the time of each phase.
"""

import argparse
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from workshop import machine, presets, setup, steps, wine
from workshop.steps import ROOT, WORKSHOP, Phases, StepFailed, main, say

TREES = ("host", "windows", "windows64")
# What of the 32-bit tree runs in the machine: its Windows suites, less the
# fixtures the host has run already (signing and packing use no 32-bit
# process).
X86_SELECTION = ["--label-regex", "^wine-x86$", "--fixture-exclude-setup", "^(consumer|signed)_x86$"]
# What of the 32-bit tree runs here where the machine runs the rest.
X86_HERE = ["--label-exclude", "^wine-x86$"]
# The costliest test of the machine's run, which is no test of the project:
# it holds the machine's second lane while the host is busy (x86_suites).
SECOND_LANE_HOLD = "x86.second_lane_waits_for_the_host"
# What the machine's run leaves in the lane's folder for the host to read.
MACHINE_REPORT, X86_JUNIT, X86_TIMES = "machine.json", "x86.junit.xml", "x86-times.json"
# x86_suites' exit code when Wine does not start in the machine.
WINE_DID_NOT_START = 3


def ctest(trees, arguments, report):
    """CTest over TREES in a folder of this run's own, so that runs side by
    side never share CTest's files, with its JUnit report in REPORT; its
    exit code. Its output goes to ours."""
    folder = tempfile.mkdtemp(prefix=".ctest.", dir=os.path.join(ROOT, "build"))
    try:
        pathlib.Path(folder, "CTestTestfile.cmake").write_text(
            "subdirs(" + " ".join(f'"{presets.tree(t)}"' for t in trees) + ")\n", encoding="utf-8")
        command = ["ctest", "--test-dir", folder, "--output-on-failure", "--parallel", "2",
                   "--output-junit", report, *arguments]
        return steps.run("running the tests", command, check=False)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def verdict(what, status, report, selected, where):
    """One line on a CTest run from its JUnit report, and whether it failed:
    it failed when a test failed, when it ran another number of tests than
    SELECTED, or when it wrote no report."""
    found = presets.results(report, leave_out=(SECOND_LANE_HOLD,))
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


def nothing_selected(why, arguments):
    say(f"FAILED: no test to run{f' ({why})' if why else ''}; the arguments select none: {' '.join(arguments)}")
    say("('ctest --test-dir build/<host|windows|windows64> -N' lists the names)")
    return 1


@contextlib.contextmanager
def wine_if_needed(selected, phases, archs=None):
    """Wine's prefixes, held and started for the block, where the SELECTED
    tests run a Windows program; else nothing is held, so that a run of host
    tests alone (one that a test starts, say) never waits for another run's
    prefixes."""
    if not any(label.startswith("wine-") for test in selected for label in test.labels):
        yield
        return
    with wine.hold_prefixes():
        wine.start_slots(archs)
        phases.end("Wine prefixes")
        yield


def run_here_and_there(arguments, phases, results):
    """Where this host runs 32-bit programs: every tree in one CTest run."""
    selected = [test for tree in TREES for test in presets.tests(tree, arguments)]
    if not selected:
        return nothing_selected("", arguments)
    with wine_if_needed(selected, phases):
        say(f"this host runs 32-bit and 64-bit Windows programs: running the host, 32-bit and 64-bit suites "
            f"({len(selected)} tests)")
        status = ctest(TREES, arguments, os.path.join(results, "all.junit.xml"))
    phases.end("suites")
    print()
    line, failed = verdict("all suites", status, os.path.join(results, "all.junit.xml"), selected, "on this host")
    say(line)
    return 1 if failed else 0


class MachineRun:
    """The 32-bit suites in the emulated machine, in the background: its
    output kept in a file, shown at the end, its results in the folder
    LANE; its process group ended if the run ends first."""

    def __init__(self, arguments, lane):
        self.lane = lane
        self.log = os.path.join(lane, "output")
        # There while the host's suites run: the machine's second lane waits
        # for it to go.
        self.host_busy = os.path.join(lane, "host-busy")
        pathlib.Path(self.host_busy).touch()
        env = dict(os.environ, RELAUNCHER_X86_MACHINE_HOST_BUSY=self.host_busy)
        with open(self.log, "wb") as log:
            self.process = steps.start(
                "starting the emulated machine",
                WORKSHOP + ["workshop.machine", "run", "--report", os.path.join(lane, MACHINE_REPORT),
                            *WORKSHOP, "workshop.testrun", "x86-suites", "--results", lane, *arguments],
                stdout=log, stderr=subprocess.STDOUT, env=env)

    def host_done(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.host_busy)

    def wait(self):
        status = self.process.wait()
        return status, pathlib.Path(self.log).read_text(encoding="utf-8", errors="replace")

    def end(self):
        self.host_done()
        steps.end(self.process)

    def times(self):
        """What the machine's run took, from the files it left."""
        said = {}
        for name in (MACHINE_REPORT, X86_TIMES):
            with contextlib.suppress(FileNotFoundError, ValueError):
                said.update(json.loads(pathlib.Path(self.lane, name).read_text(encoding="utf-8")))
        return said


def machine_verdict(status, machine_run, selected):
    """One line on the 32-bit suites from the machine's exit code and
    report, and whether they failed."""
    if status == WINE_DID_NOT_START:
        return "32-bit suites: FAILED: Wine did not start in the emulated machine", True
    if status == machine.MACHINE_FAILURE:
        return "32-bit suites: FAILED: the emulated machine failed (the line above says how)", True
    return verdict("32-bit suites", status, os.path.join(machine_run.lane, X86_JUNIT), selected,
                   "Wine's 32-bit loader in the emulated machine")


def run_split(arguments, phases, results):
    """Where the kernel refuses 32-bit code: the 32-bit suites in the
    emulated machine, the rest here."""
    why = wine.missing_reason()
    in_machine = presets.tests("windows", X86_SELECTION + arguments)
    x86_here = presets.tests("windows", X86_HERE + arguments)
    here = presets.tests("host", arguments) + presets.tests("windows64", arguments)
    skipped = os.environ.get("RELAUNCHER_SKIP_X86_EMULATION", "0") != "0"
    if skipped:
        x86_here = []
        if not here:
            return nothing_selected("RELAUNCHER_SKIP_X86_EMULATION leaves out the 32-bit suites", arguments)
        say(f"32-bit programs cannot run on this host ({why}), and RELAUNCHER_SKIP_X86_EMULATION is set: "
            "running the host and 64-bit suites only")
    elif in_machine:
        setup.require("tests", machine=True)
        say(f"32-bit programs cannot run on this host ({why}): the host signs and packs for the 32-bit suites, "
            "which then run with Wine's 32-bit loader in an emulated 64-bit machine while the host and 64-bit "
            "suites run here")
    elif not x86_here + here:
        return nothing_selected("", arguments)

    lines, failed = [], False
    # What the 32-bit suites use that needs no 32-bit process: the consumer's
    # build against the release, the signed program. Here, at full speed.
    if x86_here:
        report = os.path.join(results, "x86-here.junit.xml")
        line, bad = verdict("32-bit tests here", ctest(["windows"], X86_HERE + arguments, report), report,
                            x86_here, "on this host")
        lines.append(line)
        failed |= bad
        phases.end("32-bit tests for the machine")

    machine_run = None
    try:
        if in_machine and not skipped:
            machine_run = MachineRun(arguments, tempfile.mkdtemp(prefix=".x86-lane.", dir=results))
        if here:
            report = os.path.join(results, "here.junit.xml")
            with wine_if_needed(here, phases, ["x64"]):
                status = ctest(["host", "windows64"], arguments, report)
            line, bad = verdict("host and 64-bit suites", status, report, here, "on this host")
            lines.append(line)
            failed |= bad
            phases.end("host and 64-bit suites")
        if machine_run:
            machine_run.host_done()
            status, output = machine_run.wait()
            phases.end("the 32-bit suites' wait after the host's")
            print()
            say("the 32-bit suites, in the emulated machine:")
            print(output, end="")
            line, bad = machine_verdict(status, machine_run, in_machine)
            lines.append(line)
            failed |= bad
            took = machine_run.times()
            phases.add("in the machine beside them: " + ", ".join(
                f"{what} {took[key]} s" if took.get(key) is not None else f"{what} ? s"
                for what, key in (("boot", "booted_in"), ("Wine prefixes", "prefixes"),
                                  ("32-bit suites", "suites"))))
        elif skipped:
            lines.append("32-bit suites: did not run (RELAUNCHER_SKIP_X86_EMULATION is set)")
        else:
            lines.append("32-bit suites: none selected by the arguments")
    finally:
        if machine_run:
            machine_run.end()
    print()
    for line in lines:
        say(line)
    return 1 if failed else 0


def test_run(arguments):
    phases = Phases()
    setup.require("tests")
    wine.prepare_environment()
    try:
        for preset in TREES:
            presets.build(preset)
        phases.end("builds")
        results = tempfile.mkdtemp(prefix=".results.", dir=os.path.join(ROOT, "build"))
        try:
            if wine.runs_32bit():
                return run_here_and_there(arguments, phases, results)
            return run_split(arguments, phases, results)
        finally:
            shutil.rmtree(results, ignore_errors=True)
    finally:
        say(phases.summary())


def watch_for_hangs(folder, stop):
    """Every minute, the machine's processes into FOLDER/ps; the last list
    before a time-out is kept as FOLDER/ps-before-time-out."""
    log, kept = os.path.join(folder, "log"), os.path.join(folder, "ps-before-time-out")
    while not stop.wait(60):
        with contextlib.suppress(OSError):
            timed_out = "***Timeout" in pathlib.Path(log).read_text(encoding="utf-8", errors="replace")
            if timed_out and not os.path.exists(kept) and os.path.exists(os.path.join(folder, "ps")):
                shutil.copy(os.path.join(folder, "ps"), kept)
        listing = subprocess.run(["ps", "-eo", "pid,ppid,stat,etime,wchan:24,args"], capture_output=True, text=True)
        if listing.returncode == 0:
            pathlib.Path(folder, "ps.new").write_text(listing.stdout, encoding="utf-8")
            os.replace(os.path.join(folder, "ps.new"), os.path.join(folder, "ps"))


def x86_suites(results, arguments):
    """The 32-bit suites with Wine's 32-bit loader, here (in the emulated
    machine), their JUnit report and times in the folder RESULTS, which the
    host reads. Exit code 3: Wine does not start. Only what needs a 32-bit
    process runs: the host has built, signed and packed what they use."""
    wine.prepare_environment()
    if not wine.runs_32bit():
        raise StepFailed("starting Wine", f"32-bit Windows programs cannot run here ({wine.missing_reason()})")
    started = time.monotonic()
    times = {}
    with wine.hold_prefixes(), tempfile.TemporaryDirectory() as lanes:
        try:
            wine.start_slots(["x86"])
        except StepFailed as failure:
            say(f"FAILED: {failure}")
            return WINE_DID_NOT_START
        times["prefixes"] = round(time.monotonic() - started)
        started = time.monotonic()
        # Two lanes, one per slot: a Wine process spends much of its start
        # waiting (on the server, on the shared files), which the other
        # lane's work fills. Alone, the suites took 431 s in two lanes
        # against 561 s in one. But beside the host's own suites a second
        # lane only halves the first one's share of the machine, and a
        # restart loop then missed its bound. So while the host is busy
        # (the machine keeps /run/job/host-busy until the host's suites have
        # ended), a hold keeps the second lane: CTest starts it first, as
        # the costliest test, and it ends when that file goes.
        hold = os.path.join(lanes, "hold.sh")
        pathlib.Path(hold).write_text("while [ -e /run/job/host-busy ]; do sleep 1; done\n", encoding="utf-8")
        pathlib.Path(lanes, "CTestTestfile.cmake").write_text(
            f'subdirs("{presets.tree("windows")}")\n'
            f'add_test({SECOND_LANE_HOLD} /bin/sh "{hold}")\n'
            f"set_tests_properties({SECOND_LANE_HOLD} PROPERTIES LABELS wine-x86 COST 100000 TIMEOUT 3600)\n",
            encoding="utf-8")
        # Every wait of the harness and the tests has a bound, so a test that
        # runs into its time-out here is Wine hanging: once, a suite printed
        # that all its cases passed and its process then never ended. CTest
        # runs such a test once more (a failed assertion is never run
        # again). What ran a minute or less before the time-out is printed.
        stop = threading.Event()
        watcher = threading.Thread(target=watch_for_hangs, args=(lanes, stop), daemon=True)
        watcher.start()
        log = os.path.join(lanes, "log")
        status = steps.run("running the 32-bit suites",
                           ["ctest", "--test-dir", lanes, *X86_SELECTION, "--output-on-failure", "--parallel", "2",
                            "--repeat", "after-timeout:2", "--output-junit", os.path.join(results, X86_JUNIT),
                            *arguments], check=False, copy=log)
        stop.set()
        if "***Timeout" in pathlib.Path(log).read_text(encoding="utf-8", errors="replace"):
            say("a test ran into its time-out; the machine's processes a minute or less before:")
            with contextlib.suppress(OSError):
                print(pathlib.Path(lanes, "ps-before-time-out").read_text(encoding="utf-8"), end="")
        times["suites"] = round(time.monotonic() - started)
        steps.write_text(os.path.join(results, X86_TIMES), json.dumps(times) + "\n")
        sys.stdout.flush()
    return status


def entry(argv):
    # Every argument but -h is CTest's: parse_known_args hands them on, in order.
    if argv[:1] == ["x86-suites"]:
        steps.name = "x86-suites"
        parser = argparse.ArgumentParser(prog="testrun x86-suites", allow_abbrev=False,
                                         description="The 32-bit suites, in the emulated machine.")
        parser.add_argument("--results", required=True, help="the folder for the report the host reads")
        known, ctest_arguments = parser.parse_known_args(argv[1:])
        return x86_suites(known.results, ctest_arguments)
    parser = argparse.ArgumentParser(prog="test.sh", allow_abbrev=False, usage="%(prog)s [CTEST ARGUMENT...]",
                                     description=__doc__.split("\n\n")[0],
                                     epilog="Every argument goes to CTest (ctest --help).")
    _, ctest_arguments = parser.parse_known_args(argv)
    return test_run(ctest_arguments)


if __name__ == "__main__":
    main(entry, "test.sh")
