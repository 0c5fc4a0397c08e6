"""Builds Relauncher.exe and walks through one restart under Wine: with the
32-bit program where this host runs 32-bit programs, else the 64-bit one.

  python3 -m workshop.demo [--x86]           (scripts/demo.sh, which sets up first)

--x86 asks for the 32-bit program wherever: where this host's kernel refuses
32-bit code, it runs in the emulated machine (workshop.machine), which takes
a few minutes more; there (RELAUNCHER_IN_X86_MACHINE=1) the host has set up
and built everything already.

Its Wine prefixes are its own (build/wine-demo, one slot), so that it runs
beside a test run without meeting it.
"""

import argparse
import os

from workshop import machine, presets, setup, wine
from workshop.steps import ROOT, StepFailed, main, run, say

TARGETS = ("Relauncher", "test_launcher", "relaunch_demo")


def in_emulated_machine():
    return os.environ.get("RELAUNCHER_IN_X86_MACHINE", "0") == "1"


def in_machine(reason):
    """The 32-bit program, in the emulated machine: this host builds it,
    the machine runs this demonstration again. Its exit code."""
    say(f"running the 32-bit program, as asked, in the emulated machine: this host cannot run it ({reason})")
    setup.require("tests", machine=True)
    presets.build("windows", TARGETS)
    return machine.run_in_machine([os.path.join("scripts", "demo.sh"), "--x86"])


def entry(argv):
    parser = argparse.ArgumentParser(prog="demo.sh", description="Builds Relauncher.exe and walks through one "
                                     "restart under Wine.")
    parser.add_argument("--x86", action="store_true", help="the 32-bit program wherever (in the emulated machine "
                        "where this host cannot run it)")
    want = "x86" if parser.parse_args(argv).x86 else None
    setup.require("tests")
    os.chdir(ROOT)
    os.environ.setdefault("RELAUNCHER_WINE_PREFIXES", os.path.join(ROOT, "build", "wine-demo"))
    # One slot is all it uses.
    os.environ.setdefault("RELAUNCHER_WINE_SLOTS", "1")
    wine.prepare_environment()
    picked = wine.pick_build(want)
    if picked is None:
        if in_emulated_machine():
            # Not once more into a machine of its own.
            raise StepFailed("choosing the program", "32-bit programs do not run in the emulated machine "
                             f"either ({wine.missing_reason()})")
        return in_machine(wine.missing_reason())
    preset, arch, why = picked
    if in_emulated_machine():
        say(f"running {why}, in the emulated machine")
    else:
        say(f"running {why}")
        presets.build(preset, TARGETS)

    print("starting Wine (the first start creates its prefix, which takes a little while)", flush=True)
    with wine.hold_prefixes():
        wine.start_slots([arch])
        wine.select_slot(arch, 1)
        print(flush=True)
        demo = os.path.join("build", preset, "bin", "relaunch_demo.exe")
        run("walking through one restart", wine.at_fixed_addresses([wine.loader_for(arch), demo]))
        print()
        print(f"Built program: build/{preset}/bin/Relauncher.exe", flush=True)
    return 0


if __name__ == "__main__":
    main(entry, "demo")
