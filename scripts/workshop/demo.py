"""Builds Relauncher.exe and walks through one restart under Wine, in
prefixes of its own (build/wine-demo): the 32-bit program where this host
runs it, else the 64-bit one; --x86 asks for the 32-bit one wherever, in
the emulated machine where the kernel refuses 32-bit code.

  scripts/demo.sh [--x86]
"""

import argparse
import os

from workshop import commands, machine, settings, setup, trees, wine
from workshop.commands import say

TARGETS = ("Relauncher", "test_launcher", "relaunch_demo")
PREFIXES = os.path.join(settings.BUILD, "wine-demo")


def walk(arch):
    """One restart with the built program of ARCH, in slot 1 of the
    demonstration's prefixes."""
    print("starting Wine (the first start makes its prefix, which takes a little while)", flush=True)
    try:
        prefix = wine.slot(PREFIXES, arch, 1)
        demo = os.path.join(trees.tree(trees.PROCESSORS[arch]), "bin", "relaunch_demo.exe")
        print(flush=True)
        commands.run("walking through one restart", wine.fixed_addresses([wine.LOADERS[arch], demo]), show=True,
                     env=wine.environment(prefix, arch, TZ=wine.FIRST_ZONE))
    finally:
        wine.end_servers(PREFIXES)
    print(f"\nBuilt program: {os.path.relpath(trees.tree(trees.PROCESSORS[arch]), settings.ROOT)}/bin/Relauncher.exe",
          flush=True)
    return 0


def entry(argv):
    parser = argparse.ArgumentParser(prog="demo.sh", description="Builds Relauncher.exe and walks through one "
                                     "restart under Wine.")
    parser.add_argument("--x86", action="store_true", help="the 32-bit program wherever (in the emulated machine "
                        "where this host cannot run it)")
    parser.add_argument("--walk-only", choices=trees.PROCESSORS, help=argparse.SUPPRESS)
    given = parser.parse_args(argv)
    if given.walk_only:
        # In the emulated machine: this host has set up and built.
        return walk(given.walk_only)
    setup.require("tests")
    os.chdir(settings.ROOT)
    here = wine.wine32_runs()
    arch = "x86" if here or given.x86 else "x64"
    trees.build(trees.PROCESSORS[arch], TARGETS)
    if arch == "x86" and not here:
        say(f"running the 32-bit program, as asked, in the emulated machine: this host cannot run it "
            f"({wine.missing_reason()})")
        setup.require("tests", machine=True)
        return machine.run_in_machine([settings.PYTHON, "-m", "workshop.demo", "--walk-only", "x86"], 2, 4096,
                                      in_memory=[PREFIXES])
    say("running the 32-bit program, the main one: this host runs 32-bit Windows programs" if arch == "x86" else
        f"running the 64-bit program, because 32-bit programs cannot run on this host ({wine.missing_reason()})")
    return walk(arch)


if __name__ == "__main__":
    commands.main(entry, "demo")
