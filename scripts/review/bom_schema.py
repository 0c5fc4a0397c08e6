"""Checks a CycloneDX JSON bill of materials against the official schema of
the version it declares, offline, with Debian's python3-jsonschema.

The schemas are the ones cyclonedx-schema/ carries (SOURCE.txt says where
they come from); each file's SHA-256 is checked against SHA256SUMS before it
is used, and every $ref resolves to one of them: nothing is fetched. The
CycloneDX 1.5 schema allows no property it does not define, so a document
that passes is strict CycloneDX. Formats are checked, each by a checker
named in FORMATS; a schema that uses a format without one stops the check
rather than letting its values through unseen.

  scripts/python -m review.bom_schema BOM.json

Prints one line when the document follows the schema (exit 0), else one line
per problem, each at its JSON pointer (exit 1); exit 2 when the document or
the schemas cannot be read, or the arguments are wrong.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import sys
from typing import NamedTuple

import jsonschema
from jsonschema.exceptions import RefResolutionError, best_match

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cyclonedx-schema")
# The schema of each version a document may declare; the others it refers
# to are every other *.schema.json of the folder.
BOM_SCHEMAS = {"1.5": "bom-1.5.SNAPSHOT.schema.json"}
SUMS = "SHA256SUMS"
# Where the schemas' $ids put them: a $ref relative to the bill's schema
# lands here.
BASE_URL = "http://cyclonedx.org/schema/"
# A message longer than this is cut: an enum's message would list every
# SPDX licence id.
LONGEST_MESSAGE = 300


class SchemaError(Exception):
    """The check itself cannot be made: a schema file changed or missing, a
    format without a checker, a $ref to no carried schema."""


class Problem(NamedTuple):
    """Where a document breaks the schema (a JSON pointer), which keyword of
    the schema it breaks, and how."""
    path: str
    keyword: str
    message: str

    def __str__(self):
        return f"{self.path or '/'}: {self.message} ({self.keyword})"


# RFC 3339's date-time, as JSON Schema's "date-time" format means it: "T"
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
    year, month, day, hour, minute, second = (int(n) for n in found.group(1, 2, 3, 4, 5, 6))
    sign = -1 if found.group(7) == "-" else 1
    offset_hours, offset_minutes = int(found.group(8) or 0), int(found.group(9) or 0)
    try:
        datetime.date(year, month, day)
    except ValueError:
        return False
    if hour > 23 or minute > 59 or second > 60 or offset_hours > 23 or offset_minutes > 59:
        return False
    # A leap second is the last second of a day in UTC.
    utc_minute = (hour * 60 + minute - sign * (offset_hours * 60 + offset_minutes)) % (24 * 60)
    return second < 60 or utc_minute == 23 * 60 + 59


# Every format the carried schemas use, and its checker: ours, or the one
# jsonschema has when the package it needs is installed (python3-rfc3987 for
# "iri-reference" and "uri"). "idn-email" is jsonschema's own: an "@".
FORMATS = {
    "date-time": is_date_time,
    "idn-email": None,
    "iri-reference": None,
    "uri": None,
}
NEEDS = {"iri-reference": "python3-rfc3987", "uri": "python3-rfc3987"}


def format_checker():
    """A checker of exactly FORMATS: the same on every machine, whatever
    else jsonschema finds installed."""
    checker = jsonschema.FormatChecker(())
    known = jsonschema.draft7_format_checker.checkers
    for name, check in FORMATS.items():
        if check is not None:
            checker.checks(name)(check)
        elif name in known:
            checker.checkers[name] = known[name]
        else:
            raise SchemaError(f"jsonschema has no checker of the format {name!r}"
                              + (f": install {NEEDS[name]}" if name in NEEDS else ""))
    return checker


def formats_used(schema):
    """The "format" values of a schema, wherever they sit."""
    found = set()
    if isinstance(schema, dict):
        for key, value in schema.items():
            if key == "format" and isinstance(value, str):
                found.add(value)
            else:
                found |= formats_used(value)
    elif isinstance(schema, list):
        for value in schema:
            found |= formats_used(value)
    return found


def carried(folder):
    """{file name: schema} of the folder's schemas, each checked against its
    SHA-256 in SHA256SUMS; a schema file the sums do not name is refused."""
    try:
        with open(os.path.join(folder, SUMS), encoding="utf-8") as f:
            sums = dict(reversed(line.split(maxsplit=1)) for line in f.read().splitlines())
        schemas = {}
        for name, digest in sums.items():
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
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
    """Resolves a $ref to the carried schemas only."""

    def resolve_remote(self, uri):
        raise RefResolutionError(f"no carried schema is {uri}: nothing is fetched")


def validator(version, folder=SCHEMAS):
    """A validator of documents of the CycloneDX VERSION."""
    if not isinstance(version, str) or version not in BOM_SCHEMAS:
        raise SchemaError(f"no schema of CycloneDX {version!r} is carried (only {', '.join(BOM_SCHEMAS)})")
    schemas = carried(folder)
    name = BOM_SCHEMAS[version]
    if name not in schemas:
        raise SchemaError(f"{folder}: {SUMS} does not name {name}")
    unchecked = sorted(set().union(*map(formats_used, schemas.values())) - FORMATS.keys())
    if unchecked:
        raise SchemaError(f"the schemas in {folder} use formats this check has no checker of: {' '.join(unchecked)}")
    # Each schema under the URL a $ref names it by, and under its own $id.
    store = {}
    for file_name, schema in schemas.items():
        store[BASE_URL + file_name] = schema
        if isinstance(schema.get("$id"), str):
            store[schema["$id"]] = schema
    schema = schemas[name]
    cls = jsonschema.validators.validator_for(schema)
    try:
        cls.check_schema(schema)
    except jsonschema.SchemaError as error:
        raise SchemaError(f"{folder}/{name} is no valid JSON schema: {error.message}") from error
    resolver = OfflineResolver(BASE_URL + name, schema, store=store)
    return cls(schema, resolver=resolver, format_checker=format_checker())


def pointer(path):
    return "".join("/" + str(part).replace("~", "~0").replace("/", "~1") for part in path)


def message(error):
    if error.validator == "enum":
        said = f"{error.instance!r} is not one of the {len(error.validator_value)} values the schema allows"
    else:
        said = error.message
    return said if len(said) <= LONGEST_MESSAGE else said[:LONGEST_MESSAGE] + "…"


def problem(error):
    """The error, or, for one under oneOf or anyOf, the failure of the
    alternative that came nearest; where none came nearer, what each
    alternative found."""
    nearest = best_match([error])
    said = message(nearest)
    if nearest.context:
        said += f" ({'; '.join(sorted({message(e) for e in nearest.context}))})"
    return Problem(pointer(nearest.absolute_path), nearest.validator, said)


def problems(document, folder=SCHEMAS):
    """What in DOCUMENT (parsed JSON) breaks the schema of the version it
    declares: [] when nothing does."""
    if not isinstance(document, dict):
        return [Problem("", "type", "the document is no JSON object")]
    version = document.get("specVersion")
    if not isinstance(version, str) or version not in BOM_SCHEMAS:
        return [Problem("/specVersion", "enum",
                        f"{version!r} is no version whose schema this check carries ({', '.join(BOM_SCHEMAS)})")]
    check = validator(version, folder)
    try:
        found = sorted(check.iter_errors(document), key=lambda e: (list(map(str, e.absolute_path)), e.validator))
    except RefResolutionError as error:
        raise SchemaError(f"a $ref of the schemas in {folder} does not resolve: {error}") from error
    return [problem(e) for e in found]


def main(argv):
    parser = argparse.ArgumentParser(prog="review.bom_schema", description="Checks a CycloneDX JSON bill of materials "
                                     "against the carried schema of the version it declares.")
    parser.add_argument("bom", metavar="BOM.json")
    path = parser.parse_args(argv).bom
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError) as error:
        print(f"sbom: cannot read {path}: {error}", file=sys.stderr)
        return 2
    try:
        found = problems(document)
    except SchemaError as error:
        print(f"sbom: {path}: cannot check it: {error}", file=sys.stderr)
        return 2
    if found:
        print(f"sbom: {path} does not follow the CycloneDX schema:", file=sys.stderr)
        for p in found:
            print(f"  {p}", file=sys.stderr)
        return 1
    print(f"sbom: {path} follows the CycloneDX {document['specVersion']} schema (strict, offline)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
