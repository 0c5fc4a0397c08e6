"""A small project of three trees (host, windows, windows64) with this
tree's workshop scripts beside it, for the tests of scripts/test.sh itself:
test.sh configures and builds it in seconds, with trees of its own (never
the ones the tests run in), and runs no emulated machine
(RELAUNCHER_SKIP_X86_EMULATION=1), whatever the host.
"""

import json
import os
import shutil

from workshop import settings

PRESETS = {
    "version": 6,
    "configurePresets": [{"name": name, "generator": "Ninja", "binaryDir": "${sourceDir}/build/" + name}
                         for name in ("host", "windows", "windows64")],
}
# Its tests are the host tree's only: add_test() lines in HOST_TESTS.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(SmallProject NONE)
enable_testing()
if(CMAKE_BINARY_DIR MATCHES "/host$")
{tests}
endif()
"""


def make(root, host_tests):
    """The project in ROOT, its host tree's tests the add_test() lines
    HOST_TESTS."""
    shutil.copytree(settings.SCRIPTS, os.path.join(root, "scripts"),
                    ignore=shutil.ignore_patterns("__pycache__", "tests"))
    with open(os.path.join(root, "CMakePresets.json"), "w", encoding="utf-8") as f:
        json.dump(PRESETS, f)
    write_host_tests(root, host_tests)


def write_host_tests(root, host_tests):
    with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write(PROJECT.format(tests="\n".join(f"    {line}" for line in host_tests)))


def test_sh_command(root, *arguments):
    return [os.path.join(root, "scripts", "test.sh"), *arguments]


def environment(**changes):
    return settings.environment(RELAUNCHER_SKIP_X86_EMULATION="1", **changes)
