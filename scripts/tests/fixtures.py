"""What the workshop's tests share: stand-in programs, and a cache folder
of their own."""

import filecmp
import os

from workshop import settings


def write_program(path, text):
    """An executable file PATH (its folder made if need be) that holds TEXT,
    a script with its #! line: a stand-in first on a PATH, say."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o755)


def cache_with_the_set_up(folder):
    """An environment whose cache folder (XDG_CACHE_HOME) is FOLDER, holding
    the set-up's record and the emulated machine's packages as this host's
    set-up made them, and nothing else: a test's own machine, templates."""
    own = os.path.join(folder, "relauncher")
    os.makedirs(own, exist_ok=True)
    for name in ("set-up.json", "x86-machine-packages"):
        os.symlink(settings.cache(name), os.path.join(own, name))
    return settings.environment(XDG_CACHE_HOME=folder)


def differing(one, other):
    """The paths of the files that are in only one of two folders, or differ."""
    def listed(top):
        return {os.path.relpath(os.path.join(f, n), top) for f, _, names in os.walk(top) for n in names}
    a, b = listed(one), listed(other)
    return sorted((a ^ b) | {p for p in a & b if not filecmp.cmp(os.path.join(one, p), os.path.join(other, p),
                                                                  shallow=False)})
