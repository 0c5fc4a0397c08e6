"""Builds Relauncher.exe and walks through one restart under Wine, in
prefixes of its own (build/wine-demo): the 32-bit program where this host
runs it, else the 64-bit one.

  scripts/demo.sh
"""

import argparse
import os

from workshop import commands, settings, setup, trees, wine
from workshop.commands import say

TARGETS = ("Relauncher", "test_launcher", "relaunch_demo")
PREFIXES = os.path.join(settings.BUILD, "wine-demo")


def entry(argv):
    argparse.ArgumentParser(prog="demo.sh", description="Builds Relauncher.exe and walks through one restart under "
                            "Wine.").parse_args(argv)
    setup.require("tests")
    arch = "x86" if wine.wine32_runs() else "x64"
    tree = trees.tree(trees.PROCESSORS[arch])
    trees.build(trees.PROCESSORS[arch], TARGETS)
    say("running the 32-bit program, the main one: this host runs 32-bit Windows programs" if arch == "x86" else
        f"running the 64-bit program, because 32-bit programs cannot run on this host ({wine.missing_reason()})")
    print("starting Wine (the first start makes its prefix, which takes a little while)", flush=True)
    try:
        prefix = wine.slot(PREFIXES, arch, 1)
        print(flush=True)
        commands.run("walking through one restart",
                     wine.fixed_addresses([wine.LOADERS[arch], os.path.join(tree, "bin", "relaunch_demo.exe")]),
                     show=True, env=wine.environment(prefix, arch, TZ=wine.FIRST_ZONE))
    finally:
        wine.end_servers(PREFIXES)
    print(f"\nBuilt program: {os.path.relpath(tree, settings.ROOT)}/bin/Relauncher.exe", flush=True)
    return 0


if __name__ == "__main__":
    commands.main(entry, "demo")
