"""Checks a CycloneDX JSON bill of materials against the official schema of
the version it declares, offline: the carried schemas, each held to its
SHA-256, every $ref resolved among them, every format they use checked.
Exit 1, with a line per problem at its JSON pointer, when it does not
follow it; 2 when it cannot be checked.

  scripts/python -m tests.bom_schema BOM.json
"""

import argparse
import datetime
import hashlib
import json
import os
import pathlib
import re
import sys
from typing import NamedTuple

import jsonschema
from jsonschema.exceptions import RefResolutionError, best_match

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cyclonedx-schema")
VERSION, BOM_SCHEMA = "1.5", "bom-1.5.SNAPSHOT.schema.json"   # the bill's, which refers to the others
SUMS = "SHA256SUMS"
BASE_URL = "http://cyclonedx.org/schema/"   # where the schemas' $ids put them, and so their $refs
LONGEST_MESSAGE = 300   # an enum's message would list every SPDX licence id


class SchemaError(Exception):
    """A schema changed, a format without its checker, a $ref to elsewhere."""


class Problem(NamedTuple):
    path: str      # a JSON pointer
    keyword: str   # of the schema, which the document breaks
    message: str

    def __str__(self):
        return f"{self.path or '/'}: {self.message} ({self.keyword})"


# RFC 3339's date-time, which JSON Schema's "date-time" format means: "T"
# between date and time, and an offset of "Z" or hours and minutes.
DATE_TIME = re.compile(r"(\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(?:\.\d+)?(?:[Zz]|([+-])(\d\d):(\d\d))",
                       re.ASCII)


def is_date_time(value):
    """RFC 3339's date-time. Debian 12's jsonschema checks it only with
    rfc3339-validator, which Debian does not package."""
    if not isinstance(value, str):
        return True
    found = DATE_TIME.fullmatch(value)
    if not found:
        return False
    year, month, day, hour, minute, second, offset_hours, offset_minutes = (
        int(n or 0) for n in found.group(1, 2, 3, 4, 5, 6, 8, 9))
    try:
        datetime.date(year, month, day)
    except ValueError:
        return False
    offset = (offset_hours * 60 + offset_minutes) * (-1 if found.group(7) == "-" else 1)
    # A leap second is the last second of a day in UTC.
    return hour < 24 and minute < 60 and second <= 60 and offset_hours < 24 and offset_minutes < 60 and (
        second < 60 or (hour * 60 + minute - offset) % (24 * 60) == 23 * 60 + 59)


# Every format the carried schemas use, and its checker: ours, or (None)
# jsonschema's, which for "iri-reference" and "uri" needs python3-rfc3987;
# so a format is never passed unseen, whatever is installed.
FORMATS = {"date-time": is_date_time, "idn-email": None, "iri-reference": None, "uri": None}
NEEDS = {"iri-reference": "python3-rfc3987", "uri": "python3-rfc3987"}


def formats_used(schema):
    """The "format" values of a schema, wherever they sit."""
    if isinstance(schema, dict):
        return set().union(*({value} if key == "format" and isinstance(value, str) else formats_used(value)
                             for key, value in schema.items()))
    return set().union(*map(formats_used, schema)) if isinstance(schema, list) else set()


def carried(folder):
    """{file name: schema} of the folder's schemas, each held to SHA256SUMS."""
    try:
        listed = pathlib.Path(folder, SUMS).read_text(encoding="utf-8").splitlines()
        sums = dict(reversed(line.split(maxsplit=1)) for line in listed)
        schemas = {}
        for name, digest in sums.items():
            data = pathlib.Path(folder, name).read_bytes()
            if hashlib.sha256(data).hexdigest() != digest:
                raise SchemaError(f"{folder}/{name} is not the file {SUMS} names: changed since it was taken "
                                  "(SOURCE.txt)")
            schemas[name] = json.loads(data)
        unlisted = sorted(n for n in os.listdir(folder) if n.endswith(".schema.json") and n not in sums)
    except (OSError, ValueError) as error:
        raise SchemaError(f"cannot read the schemas in {folder}: {error}") from error
    if unlisted:
        raise SchemaError(f"{folder}: {SUMS} names no SHA-256 of {' '.join(unlisted)}")
    return schemas


class OfflineResolver(jsonschema.RefResolver):
    def resolve_remote(self, uri):
        raise RefResolutionError(f"no carried schema is {uri}: nothing is fetched")


def validator(folder=SCHEMAS):
    """A validator of CycloneDX documents of VERSION."""
    schemas = carried(folder)
    if BOM_SCHEMA not in schemas:
        raise SchemaError(f"{folder}: {SUMS} does not name {BOM_SCHEMA}")
    unchecked = sorted(set().union(*map(formats_used, schemas.values())) - FORMATS.keys())
    if unchecked:
        raise SchemaError(f"the schemas in {folder} use formats this check has no checker of: {' '.join(unchecked)}")
    # Each schema under the URL a $ref names it by, and under its own $id.
    store = {BASE_URL + file_name: schema for file_name, schema in schemas.items()}
    store.update({schema["$id"]: schema for schema in schemas.values() if isinstance(schema.get("$id"), str)})
    schema = schemas[BOM_SCHEMA]
    cls = jsonschema.validators.validator_for(schema)
    try:
        cls.check_schema(schema)
    except jsonschema.SchemaError as error:
        raise SchemaError(f"{folder}/{BOM_SCHEMA} is no valid JSON schema: {error.message}") from error
    # A checker of exactly FORMATS, whatever else jsonschema finds installed.
    checker, known = jsonschema.FormatChecker(()), jsonschema.draft7_format_checker.checkers
    for name, check in FORMATS.items():
        if check is None and name not in known:
            raise SchemaError(f"jsonschema has no checker of the format {name!r}"
                              + (f": install {NEEDS[name]}" if name in NEEDS else ""))
        checker.checkers[name] = (check, ()) if check else known[name]
    return cls(schema, resolver=OfflineResolver(BASE_URL + BOM_SCHEMA, schema, store=store), format_checker=checker)


def message(error):
    said = (f"{error.instance!r} is not one of the {len(error.validator_value)} values the schema allows"
            if error.validator == "enum" else error.message)
    return said if len(said) <= LONGEST_MESSAGE else said[:LONGEST_MESSAGE] + "…"


def problem(error):
    """The error; under oneOf or anyOf, the nearest alternative's, or each
    one's where none is nearer."""
    nearest = best_match([error])
    said = message(nearest)
    if nearest.context:
        said += f" ({'; '.join(sorted({message(e) for e in nearest.context}))})"
    path = "".join("/" + str(key).replace("~", "~0").replace("/", "~1") for key in nearest.absolute_path)
    return Problem(path, nearest.validator, said)


def problems(document, folder=SCHEMAS):
    """[Problem] of DOCUMENT (parsed JSON) against its version's schema."""
    if not isinstance(document, dict):
        return [Problem("", "type", "the document is no JSON object")]
    version = document.get("specVersion")
    if version != VERSION:
        return [Problem("/specVersion", "enum",
                        f"{version!r} is no version whose schema this check carries ({VERSION})")]
    check = validator(folder)
    try:
        found = sorted(check.iter_errors(document), key=lambda e: (list(map(str, e.absolute_path)), e.validator))
    except RefResolutionError as error:
        raise SchemaError(f"a $ref of the schemas in {folder} does not resolve: {error}") from error
    return [problem(e) for e in found]


def main(argv):
    parser = argparse.ArgumentParser(prog="tests.bom_schema", description="Checks a CycloneDX JSON bill of materials "
                                     "against the carried schema of the version it declares.")
    parser.add_argument("bom", metavar="BOM.json")
    path = parser.parse_args(argv).bom
    try:
        document = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        print(f"sbom: cannot read {path}: {error}", file=sys.stderr)
        return 2
    try:
        found = problems(document)
    except SchemaError as error:
        print(f"sbom: {path}: cannot check it: {error}", file=sys.stderr)
        return 2
    if found:
        print(f"sbom: {path} does not follow the CycloneDX schema:", *(f"  {p}" for p in found), sep="\n",
              file=sys.stderr)
        return 1
    print(f"sbom: {path} follows the CycloneDX {document['specVersion']} schema (strict, offline)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
