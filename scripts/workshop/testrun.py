"""The test run: builds every tree and runs every test this host can run, the
host build natively (sanitizers, fuzz targets), the Windows builds under
Wine. Its arguments go to CTest (e.g. -R x64. or -L wine-x64); a selection
that holds no test is a failure, never a green run.

  python3 -m workshop.testrun [CTEST ARGUMENT...]             (scripts/test.sh)
  python3 -m workshop.testrun x86-suites [CTEST ARGUMENT...]  in the emulated machine

Where this host runs 32-bit programs, one CTest run over all trees. Where
its kernel refuses 32-bit code, the host first builds, signs and packs what
the 32-bit suites use, and builds the other trees; then the 32-bit suites
(label wine-x86) run in the emulated 64-bit machine (workshop.machine) with
Wine's 32-bit loader while CTest runs the host and 64-bit suites here, and
the last lines sum up both. RELAUNCHER_SKIP_X86_EMULATION=1 leaves the
machine out for a quick loop, and the summary says the 32-bit suites did not
run. It ends with the time of each phase.
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from workshop import presets, steps, wine
from workshop.steps import ROOT, Phases, StepFailed, main, run, say

TREES = ("host", "windows", "windows64")
# What of the 32-bit tree runs in the machine: its Windows suites, less the
# fixtures the host has run already (signing and packing use no 32-bit
# process).
X86_SELECTION = ["--label-regex", "^wine-x86$", "--fixture-exclude-setup", "^(consumer|signed)_x86$"]
# What of the 32-bit tree runs here where the machine runs the rest.
X86_HERE = ["--label-exclude", "^wine-x86$"]
# The costliest test of the machine's run: it holds the second lane while
# the host is busy (see x86_suites).
GATE = "x86.second_lane_waits_for_the_host"
WORKSHOP = ["env", f"PYTHONPATH={os.path.join(ROOT, 'scripts')}", "PYTHONDONTWRITEBYTECODE=1", "/usr/bin/python3",
            "-m"]


def ctest(trees, arguments, log=None):
    """CTest over TREES in a folder of this run's own, so that runs side by
    side never share CTest's files; its exit code. LOG, if given, keeps a
    copy of its output."""
    folder = tempfile.mkdtemp(prefix="ctest.", dir=os.path.join(ROOT, "build"))
    try:
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w", encoding="utf-8") as f:
            f.write("subdirs(" + " ".join(f'"{presets.tree(t)}"' for t in trees) + ")\n")
        command = ["ctest", "--test-dir", folder, "--output-on-failure", "--parallel", "2", *arguments]
        if log is None:
            return run("running the tests", command, check=False)
        return tee("running the tests", command, log)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def tee(step, command, log):
    """Runs COMMAND with its output on ours and in LOG; its exit code."""
    with open(log, "w", encoding="utf-8") as copy:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   errors="replace", stdin=subprocess.DEVNULL)
        with process:
            try:
                for line in process.stdout:
                    sys.stdout.write(line)
                    sys.stdout.flush()
                    copy.write(line)
            except BaseException:
                process.terminate()
                raise
    return process.returncode


def nothing_selected(why, arguments):
    say(f"FAILED: no test to run{f' ({why})' if why else ''}; the arguments select none: {' '.join(arguments)}")
    say("('ctest --test-dir build/<host|windows|windows64> -N' lists the names)")
    return 1


def wine_needed(trees, arguments):
    """Whether the selection holds a test that runs a Windows program here."""
    return any(presets.count_tests(t, ["-L", "^wine-", *arguments]) for t in trees)


@contextlib.contextmanager
def wine_if_needed(trees, arguments, phases):
    """Wine's prefixes, claimed and started for the block, where the
    selection runs a Windows program; else nothing is claimed, so that a run
    of host tests alone (one that a test starts, say) never waits for another
    run's prefixes."""
    if not wine_needed(trees, arguments):
        yield
        return
    with wine.claim():
        wine.start()
        phases.end("Wine prefixes")
        yield


def run_here_and_there(arguments, phases):
    """Where this host runs 32-bit programs: every tree in one CTest run."""
    selected = sum(presets.count_tests(t, arguments) for t in TREES)
    if not selected:
        return nothing_selected("", arguments)
    for preset in TREES:
        presets.build(preset)
    phases.end("builds")
    with wine_if_needed(TREES, arguments, phases):
        say(f"this host runs 32-bit and 64-bit Windows programs: running the host, 32-bit and 64-bit suites "
            f"({selected} tests)")
        status = ctest(TREES, arguments)
    phases.end("suites")
    return status


class MachineRun:
    """The 32-bit suites in the emulated machine, in the background: its
    output kept in a file, shown at the end; ended by its process id if the
    run ends first."""

    def __init__(self, arguments):
        self.log = tempfile.NamedTemporaryFile(prefix="relauncher-x86-machine-log.", delete=False)
        # There while the host's suites run: the machine's second lane waits
        # for it to go.
        self.host_busy = tempfile.NamedTemporaryFile(prefix="relauncher-host-busy.", delete=False).name
        env = dict(os.environ, RELAUNCHER_X86_MACHINE_HOST_BUSY=self.host_busy)
        self.process = subprocess.Popen(
            WORKSHOP + ["workshop.machine", "run", *WORKSHOP, "workshop.testrun", "x86-suites", *arguments],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)

    def host_done(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.host_busy)

    def wait(self):
        status = self.process.wait()
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return status, f.read()

    def end(self):
        self.host_done()
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.log.close()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.log.name)


def machine_summary(status, output, selected):
    """One line on the 32-bit suites from the machine's exit code and output,
    and whether they failed."""
    counts = re.findall(r"x86-suites: suites run: (\d+)", output)
    ran = int(counts[-1]) if counts else None
    if status == 0 and ran == selected:
        return f"passed: all {ran} (Wine's 32-bit loader in the emulated machine)", False
    if status == 0:
        return f"FAILED: the emulated machine ran {ran if ran is not None else 'none'} of the {selected} " \
               f"32-bit suites selected here", True
    if status == 3:
        return "FAILED: Wine did not start in the emulated machine", True
    if status == 125:
        return "FAILED: the emulated machine failed (the line above says how)", True
    return "FAILED (Wine's 32-bit loader in the emulated machine; see above)", True


def run_split(arguments, phases):
    """Where the kernel refuses 32-bit code: the 32-bit suites in the
    emulated machine, the rest here."""
    why = wine.missing_reason()
    in_machine = presets.count_tests("windows", X86_SELECTION + arguments)
    x86_here = presets.count_tests("windows", X86_HERE + arguments)
    here = presets.count_tests("host", arguments) + presets.count_tests("windows64", arguments)
    if os.environ.get("RELAUNCHER_SKIP_X86_EMULATION", "0") != "0":
        plan, x86_here = "skipped", 0
        if not here:
            return nothing_selected("RELAUNCHER_SKIP_X86_EMULATION leaves out the 32-bit suites", arguments)
        say(f"32-bit programs cannot run on this host ({why}), and RELAUNCHER_SKIP_X86_EMULATION is set: "
            "running the host and 64-bit suites only")
    elif in_machine:
        plan = "run"
        say(f"32-bit programs cannot run on this host ({why}): the host builds and packs for the 32-bit suites, "
            "which then run with Wine's 32-bit loader in an emulated 64-bit machine while the host and 64-bit "
            "suites run here")
    elif not arguments:
        raise StepFailed("listing the 32-bit suites", "CTest lists no 32-bit suites in build/windows")
    else:
        plan = "none selected"
        if not x86_here + here:
            return nothing_selected("", arguments)

    here_status = 0
    presets.build("windows")
    phases.end("32-bit build")
    # What the 32-bit suites use that needs no 32-bit process: the consumer's
    # build against the release, the signed program. Here, at full speed.
    if x86_here:
        here_status |= ctest(["windows"], X86_HERE + arguments)
        phases.end("32-bit builds for the machine")
    # The other trees before the machine starts. Emulated, it slows down many
    # times over beside builds that take both processors, and Wine's first
    # boot there has failed for want of time (docs/decisions.md).
    presets.build("host")
    presets.build("windows64")
    phases.end("other builds")

    machine_run = None
    try:
        if plan == "run":
            run("setting up the emulated machine", [os.path.join(ROOT, "scripts", "setup.sh"), "x86-machine"])
            machine_run = MachineRun(arguments)
        if here:
            with wine_if_needed(["host", "windows64"], arguments, phases):
                here_status |= ctest(["host", "windows64"], arguments)
            phases.end("host and 64-bit suites")
        if machine_run:
            machine_run.host_done()
            status, output = machine_run.wait()
            phases.end("the 32-bit suites' wait after the host's")
            print("\ntest.sh: the 32-bit suites, in the emulated machine:")
            print(output, end="")
            x86_summary, x86_failed = machine_summary(status, output, in_machine)
            booted = re.findall(r"x86-machine: booted in (\d+ s)", output)
            inside = re.findall(r"x86-suites: times: (.*)", output)
            phases.add(f"in the machine beside them: boot {booted[-1] if booted else '? s'}"
                       + (f", {inside[-1]}" if inside else ""))
        else:
            x86_summary, x86_failed = {
                "skipped": ("did not run (RELAUNCHER_SKIP_X86_EMULATION is set)", False),
                "none selected": ("none selected by the arguments", False),
            }[plan]
    finally:
        if machine_run:
            machine_run.end()

    print()
    if not x86_here + here:
        say("host and 64-bit suites: none selected by the arguments")
    elif here_status == 0:
        say("host and 64-bit suites: passed (on this host)")
    else:
        say("host and 64-bit suites: FAILED (on this host; see above)")
    say(f"32-bit suites: {x86_summary}")
    return 1 if here_status or x86_failed else 0


def test_run(arguments):
    phases = Phases()
    run("set-up", [os.path.join(ROOT, "scripts", "setup.sh")])
    phases.end("set-up")
    for preset in TREES:
        presets.configure(preset)
    wine.decide()
    try:
        if wine.runs_32bit():
            return run_here_and_there(arguments, phases)
        return run_split(arguments, phases)
    finally:
        say(phases.summary())


def watch_for_hangs(folder, stop):
    """Every minute, the machine's processes into FOLDER/ps; the last list
    before a time-out is kept as FOLDER/ps-before-time-out."""
    log, kept = os.path.join(folder, "log"), os.path.join(folder, "ps-before-time-out")
    while not stop.wait(60):
        with contextlib.suppress(OSError):
            with open(log, encoding="utf-8", errors="replace") as f:
                timed_out = "***Timeout" in f.read()
            if timed_out and not os.path.exists(kept) and os.path.exists(os.path.join(folder, "ps")):
                shutil.copy(os.path.join(folder, "ps"), kept)
        listing = subprocess.run(["ps", "-eo", "pid,ppid,stat,etime,wchan:24,args"], capture_output=True, text=True)
        if listing.returncode == 0:
            with open(os.path.join(folder, "ps.new"), "w", encoding="utf-8") as f:
                f.write(listing.stdout)
            os.replace(os.path.join(folder, "ps.new"), os.path.join(folder, "ps"))


def x86_suites(arguments):
    """The 32-bit suites with Wine's 32-bit loader, here (in the emulated
    machine). Exit code 3: Wine does not start. Only what needs a 32-bit
    process runs: the host has built, signed and packed what they use. It
    ends with a line of its phases' times, which the host's run reads."""
    wine.decide()
    if not wine.runs_32bit():
        raise StepFailed("starting Wine", f"32-bit Windows programs cannot run here ({wine.missing_reason()})")
    started = time.monotonic()
    with wine.claim(), tempfile.TemporaryDirectory() as lanes:
        try:
            wine.start(["x86"])
        except StepFailed as failure:
            say(f"FAILED: {failure}")
            return 3
        prefixes = round(time.monotonic() - started)
        started = time.monotonic()
        # Two lanes, one per slot: a Wine process spends much of its start
        # waiting (on the server, on the shared files), which the other
        # lane's work fills. Alone, the suites took 431 s in two lanes
        # against 561 s in one. But beside the host's own suites a second
        # lane only halves the first one's share of the machine, and a
        # restart loop then missed its bound. So while the host is busy
        # (the machine keeps /run/job/host-busy until the host's suites have
        # ended), a gate holds the second lane: CTest starts it first, as the
        # costliest test, and it ends when that file goes.
        gate = os.path.join(lanes, "gate.sh")
        with open(gate, "w", encoding="utf-8") as f:
            f.write("while [ -e /run/job/host-busy ]; do sleep 1; done\n")
        with open(os.path.join(lanes, "CTestTestfile.cmake"), "w", encoding="utf-8") as f:
            f.write(f'subdirs("{presets.tree("windows")}")\n'
                    f'add_test({GATE} /bin/sh "{gate}")\n'
                    f"set_tests_properties({GATE} PROPERTIES LABELS wine-x86 COST 100000 TIMEOUT 3600)\n")
        # Every wait of the harness and the tests has a bound, so a test that
        # runs into its time-out here is Wine hanging: once, a suite printed
        # that all its cases passed and its process then never ended. CTest
        # runs such a test once more (a failed assertion is never run
        # again). What ran a minute or less before the time-out is printed.
        stop = threading.Event()
        watcher = threading.Thread(target=watch_for_hangs, args=(lanes, stop), daemon=True)
        watcher.start()
        log = os.path.join(lanes, "log")
        status = tee("running the 32-bit suites",
                     ["ctest", "--test-dir", lanes, *X86_SELECTION, "--output-on-failure", "--parallel", "2",
                      "--repeat", "after-timeout:2", *arguments], log)
        stop.set()
        with open(log, encoding="utf-8", errors="replace") as f:
            output = f.read()
        if "***Timeout" in output:
            print("x86-suites: a test ran into its time-out; the machine's processes a minute or less before:")
            with contextlib.suppress(OSError), open(os.path.join(lanes, "ps-before-time-out"),
                                                      encoding="utf-8") as f:
                print(f.read(), end="")
        # The suites CTest ran, the gate not among them.
        totals = re.findall(r"tests failed out of (\d+)", output)
        ran = int(totals[-1]) if totals else None
        if ran is not None and re.search(rf"Test +#\d+: {re.escape(GATE)} ", output):
            ran -= 1
        print(f"x86-suites: suites run: {ran if ran is not None else 'none'}")
        print(f"x86-suites: times: Wine prefixes {prefixes} s, 32-bit suites {round(time.monotonic() - started)} s")
        sys.stdout.flush()
    return status


def entry(argv):
    if argv[:1] == ["x86-suites"]:
        steps.name = "x86-suites"
        return x86_suites(argv[1:])
    steps.name = "test.sh"
    return test_run(argv)


if __name__ == "__main__":
    main(entry)
