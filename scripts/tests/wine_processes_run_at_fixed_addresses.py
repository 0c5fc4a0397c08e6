#!/usr/bin/python3
"""Every process of a slot runs with the kernel's address-space
randomization off: the slot's server and the services its boot started, a
program that scripts/wine-run starts, and a process that program starts in
turn. (With randomization, Debian's Wine, which has no preloader, now and
then ends a new process in its loader before the program begins.)

The processes of a slot are the ones whose environment names its prefix;
the kernel's /proc says each one's personality.

  wine_processes_run_at_fixed_addresses.py WINE-RUN...
      (CTest: scripts.wine_processes_run_at_fixed_addresses, in the x64 tree,
      with the tree's command for a Windows program, in the slot CTest gives it)
"""

import os
import re
import subprocess
import sys
import unittest

from workshop import commands

WINE_RUN = sys.argv[1:]

ADDR_NO_RANDOMIZE = 0x0040000
# A Wine process starts in well under a second; a busy host may take longer.
START_LIMIT = 120


def proc_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None   # a process that has just ended, or another user's


def slot_processes(prefix):
    """{pid: (command line, personality)} of the processes whose environment
    names PREFIX."""
    found = {}
    wanted = b"WINEPREFIX=" + os.fsencode(prefix)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        environ = proc_file(f"/proc/{name}/environ")
        personality = proc_file(f"/proc/{name}/personality")
        if environ is None or personality is None or wanted not in environ.split(b"\0"):
            continue
        command = (proc_file(f"/proc/{name}/cmdline") or b"").replace(b"\0", b" ").decode("utf-8", "replace").strip()
        found[int(name)] = (command, int(personality, 16))
    return found


class FixedAddressesTest(unittest.TestCase):
    def test_a_slot_its_programs_and_their_children_run_at_fixed_addresses(self):
        slot = re.fullmatch(r"id:(\d+),slots:1", os.environ.get("CTEST_RESOURCE_GROUP_0_WINE_SLOT", "")).group(1)
        prefix = os.path.join(WINE_RUN[WINE_RUN.index("--prefixes") + 1], f"slot-{slot}")
        # The outer cmd.exe starts another, which waits for a line on its
        # input: both run until the test ends that input.
        program = subprocess.Popen([*WINE_RUN, "cmd.exe", "/c", "cmd.exe", "/c", "set", "/p", "line="],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def child_runs():
                processes = slot_processes(prefix)
                return program.pid in processes and any(
                    "cmd.exe" in command for pid, (command, _) in processes.items() if pid != program.pid)
            self.assertTrue(commands.wait_until(child_runs, START_LIMIT),
                            f"no cmd.exe started by the program within {START_LIMIT} s: {slot_processes(prefix)}")
            processes = slot_processes(prefix)
            self.assertTrue(any("services.exe" in command for command, _ in processes.values()),
                            f"the slot's services do not run: {processes}")
            randomized = {pid: command for pid, (command, personality) in processes.items()
                          if not personality & ADDR_NO_RANDOMIZE}
            self.assertEqual(randomized, {}, "processes of the slot at randomized addresses")
        finally:
            program.stdin.close()
            try:
                program.wait(START_LIMIT)
            except subprocess.TimeoutExpired:
                commands.end(program)
        self.assertEqual(program.returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
