"""The project's workshop, one module per job: the set-up (setup), the
builds (trees), Wine's prefixes (wine), the emulated machine (machine), the
test run (testrun), the release (release, signing, source_archive), the
benchmark (bench) and the demonstration (demo), on three primitives: the one
command runner (commands), the one atomic writer (files) and the one reader
of the settings (settings). Run through scripts/python, by the entry scripts
beside it."""
