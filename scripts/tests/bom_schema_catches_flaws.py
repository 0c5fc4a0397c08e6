#!/usr/bin/python3
"""The bill of materials' schema check (scripts/tests/bom_schema.py) catches
what the CycloneDX 1.5 schema forbids.

A small document of the shape the release writes passes; each flaw, planted
in a copy of it (a property the schema does not define, a wrong type, a
value outside an enum, a malformed hash or serial number, a declared version
without its schema, a malformed date-time, e-mail or IRI, an unknown SPDX id
behind the $ref to the SPDX schema, ...), is named at its JSON pointer with
the schema's keyword it breaks. And the check refuses to run, rather than
pass what it cannot see, with schemas other than the ones it carries, with
a format it has no checker of, or with a $ref to no carried schema, which it
does not fetch.

  bom_schema_catches_flaws.py [unittest arguments]    (CTest: release.bom_schema_catches_flaws)
"""

import contextlib
import copy
import hashlib
import os
import shutil
import tempfile
import unittest
from unittest import mock

import jsonschema

from tests import bom_schema

# The release's bill, cut down to one file, one library and their edges; the
# application's licence by SPDX id, so that the $ref to the SPDX schema is
# followed.
DOCUMENT = {
    "bomFormat": "CycloneDX",
    "specVersion": "1.5",
    "serialNumber": "urn:uuid:2bb95a65-be00-5214-a90b-eef5fcc05445",
    "version": 1,
    "metadata": {
        "timestamp": "2026-12-14T20:25:04Z",
        "component": {"type": "application", "bom-ref": "relauncher", "name": "Relauncher", "version": "1.0.0",
                      "description": "Windows restart tool for a self-contained application package",
                      "licenses": [{"license": {"id": "MIT"}}]},
    },
    "components": [
        {"type": "file", "bom-ref": "file:x86/Relauncher.exe", "name": "x86/Relauncher.exe",
         "hashes": [{"alg": "SHA-256", "content": "20bf2ed534c96ff44cf3e6f7276faab461cd17f2a842882fa83b7a7ee9a0bc88"}]},
        {"type": "library", "bom-ref": "gdtoa@mingw-w64-i686-dev", "name": "gdtoa", "version": "10.0.0-3",
         "licenses": [{"expression": "LicenseRef-Lucent"}],
         "purl": "pkg:deb/debian/mingw-w64-i686-dev@10.0.0-3?arch=all&distro=debian-12",
         "properties": [{"name": "relauncher:debian-package", "value": "mingw-w64-i686-dev"}]},
    ],
    "dependencies": [
        {"ref": "relauncher", "dependsOn": ["file:x86/Relauncher.exe"]},
        {"ref": "file:x86/Relauncher.exe", "dependsOn": ["gdtoa@mingw-w64-i686-dev"]},
    ],
}


def parts(path):
    return [int(p) if p.isdigit() else p for p in path.split("/")[1:]]


def setting(path, value):
    """A flaw: the value at the JSON pointer PATH (made if need be) is VALUE."""
    def change(document):
        *above, last = parts(path)
        for p in above:
            document = document[p]
        document[last] = value
    return change


def removing(path):
    def change(document):
        *above, last = parts(path)
        for p in above:
            document = document[p]
        del document[last]
    return change


LICENCE = "/metadata/component/licenses"
TIMESTAMP = "/metadata/timestamp"
HASH = "/components/0/hashes/0"
# (what, the flaw, where the check must say it is and which keyword of the
# schema it breaks)
FLAWS = [
    ("a property the schema does not define, at the top", setting("/licence", "MIT"), "", "additionalProperties"),
    ("a property the schema does not define, in a component", setting("/components/1/checksum", "x"),
     "/components/1", "additionalProperties"),
    ("a property the schema does not define, in a hash", setting(HASH + "/value", "x"), HASH, "additionalProperties"),
    ("a licence with a property the schema does not define", setting(LICENCE + "/0/license/spdx", "MIT"),
     LICENCE + "/0/license", "additionalProperties"),
    ("the bill's version as a string", setting("/version", "1"), "/version", "type"),
    ("the components as an object", setting("/components", {}), "/components", "type"),
    ("an edge to a number", setting("/dependencies/1/dependsOn/0", 7), "/dependencies/1/dependsOn/0", "type"),
    ("a format other than CycloneDX", setting("/bomFormat", "CycloneDx"), "/bomFormat", "enum"),
    ("a component type outside the enum", setting("/components/0/type", "executable"), "/components/0/type", "enum"),
    ("a hash algorithm outside the enum", setting(HASH + "/alg", "SHA256"), HASH + "/alg", "enum"),
    ("a hash of 63 hex digits", setting(HASH + "/content", "0" * 63), HASH + "/content", "pattern"),
    ("a hash with a letter that is no hex digit", setting(HASH + "/content", "g" * 64), HASH + "/content", "pattern"),
    ("a serial number that is no URN of a UUID", setting("/serialNumber", "2bb95a65-be00-5214-a90b-eef5fcc05445"),
     "/serialNumber", "pattern"),
    ("an empty bom-ref", setting("/components/0/bom-ref", ""), "/components/0/bom-ref", "minLength"),
    ("a component without a name", removing("/components/1/name"), "/components/1", "required"),
    ("an edge without its ref", removing("/dependencies/0/ref"), "/dependencies/0", "required"),
    ("no CycloneDX version", removing("/specVersion"), "/specVersion", "enum"),
    ("the CycloneDX version of an older schema", setting("/specVersion", "1.4"), "/specVersion", "enum"),
    ("the CycloneDX version of a newer schema", setting("/specVersion", "1.6"), "/specVersion", "enum"),
    ("a CycloneDX version of no schema", setting("/specVersion", "2.0"), "/specVersion", "enum"),
    ("the CycloneDX version as a number", setting("/specVersion", 1.5), "/specVersion", "enum"),
    ("a timestamp on a day the month lacks", setting(TIMESTAMP, "2026-02-30T10:00:00Z"), TIMESTAMP, "format"),
    ("a timestamp without its offset", setting(TIMESTAMP, "2026-12-14T20:25:04"), TIMESTAMP, "format"),
    ("a timestamp at hour 24", setting(TIMESTAMP, "2026-12-14T24:00:00Z"), TIMESTAMP, "format"),
    ("a leap second before the day's last minute", setting(TIMESTAMP, "2026-12-14T20:25:60Z"), TIMESTAMP, "format"),
    ("a timestamp with a space for its T", setting(TIMESTAMP, "2026-12-14 20:25:04Z"), TIMESTAMP, "format"),
    ("a date alone for a timestamp", setting(TIMESTAMP, "2026-12-14"), TIMESTAMP, "format"),
    ("an author's e-mail without an @", setting("/metadata/authors", [{"name": "A", "email": "a.example.org"}]),
     "/metadata/authors/0/email", "format"),
    ("an external reference's URL that is no IRI", setting("/externalReferences", [
        {"type": "website", "url": "https://example.org/a b"}]), "/externalReferences/0/url", "anyOf"),
    ("an unknown SPDX licence id", setting(LICENCE + "/0/license/id", "MIT-2"), LICENCE + "/0/license/id", "enum"),
    ("a licence with both an id and a name", setting(LICENCE + "/0/license/name", "MIT"), LICENCE + "/0/license",
     "oneOf"),
    ("a licence expression beside a licence",
     setting(LICENCE, [{"license": {"id": "MIT"}}, {"expression": "MIT"}]), LICENCE, "oneOf"),
]


class Folder:
    """A copy of the carried schemas that a flaw may change; gone afterwards."""

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="relauncher-bom-schema.")
        self.path = os.path.join(self.work, "cyclonedx-schema")
        shutil.copytree(bom_schema.SCHEMAS, self.path)
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.work, ignore_errors=True)

    def change(self, name, old, new, count=1):
        """Replaces OLD by NEW in the schema NAME, COUNT times."""
        path = os.path.join(self.path, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if text.count(old) < count:
            raise AssertionError(f"{name} holds {old!r} fewer than {count} times")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, count))

    def resum(self):
        """SHA256SUMS as the files now are."""
        names = sorted(n for n in os.listdir(self.path) if n.endswith(".schema.json"))
        with open(os.path.join(self.path, bom_schema.SUMS), "w", encoding="utf-8") as f:
            for name in names:
                with open(os.path.join(self.path, name), "rb") as schema:
                    f.write(f"{hashlib.sha256(schema.read()).hexdigest()}  {name}\n")


BOM = "bom-1.5.SNAPSHOT.schema.json"


def changed_schema(folder):
    folder.change(BOM, '"title": "CycloneDX Software Bill of Materials Standard"', '"title": "CycloneDX"')


def unsummed_schema(folder):
    shutil.copy(os.path.join(folder.path, BOM), os.path.join(folder.path, "bom-1.6.SNAPSHOT.schema.json"))


def unchecked_format(folder):
    folder.change(BOM, '"format": "iri-reference"', '"format": "hostname"')
    folder.resum()


def ref_elsewhere(folder):
    folder.change(BOM, '"$ref": "spdx.SNAPSHOT.schema.json"', '"$ref": "https://example.org/spdx.schema.json"')
    folder.resum()


def checker_missing(folder):
    """As where python3-rfc3987 is not installed."""
    checkers = dict(jsonschema.draft7_format_checker.checkers)
    del checkers["iri-reference"]
    return mock.patch.dict(jsonschema.draft7_format_checker.checkers, checkers, clear=True)


# (what, the change to the copy of the schemas, or a context to check in,
# what the refusal says)
REFUSALS = [
    ("a carried schema changed", changed_schema, f"{BOM} is not the file SHA256SUMS names"),
    ("a schema SHA256SUMS does not name", unsummed_schema,
     "SHA256SUMS names no SHA-256 of bom-1.6.SNAPSHOT.schema.json"),
    ("a format no checker covers", unchecked_format, "use formats this check has no checker of: hostname"),
    ("a $ref to a schema not carried", ref_elsewhere,
     "no carried schema is https://example.org/spdx.schema.json: nothing is fetched"),
    ("the checker of a format not installed", checker_missing,
     "jsonschema has no checker of the format 'iri-reference': install python3-rfc3987"),
]


class SchemaCheckTest(unittest.TestCase):
    def test_a_document_of_the_release_shape_passes(self):
        self.assertEqual(bom_schema.problems(DOCUMENT), [])

    def test_each_flaw_is_named_where_it_is(self):
        for what, flaw, path, keyword in FLAWS:
            with self.subTest(what):
                document = copy.deepcopy(DOCUMENT)
                flaw(document)
                found = bom_schema.problems(document)
                self.assertIn((path, keyword), [(p.path, p.keyword) for p in found],
                              f"{what}: the check said: {[str(p) for p in found]}")
                print(f"caught: {what}: {'; '.join(map(str, found))}")

    def test_the_check_refuses_schemas_it_cannot_vouch_for(self):
        for what, change, says in REFUSALS:
            with self.subTest(what), Folder() as folder:
                context = change(folder)
                with context or contextlib.nullcontext(), self.assertRaises(bom_schema.SchemaError) as raised:
                    bom_schema.problems(DOCUMENT, folder.path)
                self.assertIn(says, str(raised.exception))
                print(f"refused: {what}: {raised.exception}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
