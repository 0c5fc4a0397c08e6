"""The project's workshop: set-up aside (scripts/setup.sh, which installs
Python and the packages before any of this runs), the builds, Wine's
prefixes, the emulated machine, the test run, the release and its review,
signing, the benchmark and the demonstration, one module each.

Run by Debian's /usr/bin/python3 with scripts/ on the module path; the
entry scripts (scripts/test.sh, demo.sh, release.sh, ...) do that."""
