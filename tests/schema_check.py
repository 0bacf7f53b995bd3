#!/usr/bin/env python3
"""Checks JSON documents against a JSON Schema (draft 2020-12).

Usage: schema_check.py SCHEMA DOCUMENT...
       schema_check.py --events SCHEMA LINES...
The first form checks each DOCUMENT against the schema. The second checks
every non-empty line of each LINES file, one JSON object per line (the
progress events of updater --progress json), against the schema's
$defs/progressEvent. Prints one line per problem ("FILE[:LINE]: at PATH:
MESSAGE") and exits 1 when there is any, 2 when the schema itself is not
valid or a file cannot be read.
"""
import json
import sys

import jsonschema


def report(validator, name, document):
    problems = 0
    for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
        path = "/".join(str(p) for p in error.absolute_path) or "(document)"
        print(f"{name}: at {path}: {error.message}")
        problems += 1
    return problems


def main(argv):
    events = len(argv) > 1 and argv[1] == "--events"
    if events:
        argv = argv[:1] + argv[2:]
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        if events:
            # The event definition, its references resolved within the file.
            if "progressEvent" not in schema.get("$defs", {}):
                raise ValueError("the schema has no $defs/progressEvent")
            schema = {"$schema": schema.get("$schema"), "$id": schema.get("$id"), "$defs": schema["$defs"],
                      "$ref": "#/$defs/progressEvent"}
    except (OSError, ValueError, jsonschema.SchemaError) as e:
        print(f"{argv[1]}: {e}")
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    problems = 0
    for name in argv[2:]:
        try:
            with open(name, encoding="utf-8") as f:
                if events:
                    documents = [(f"{name}:{n}", json.loads(line)) for n, line in enumerate(f, 1) if line.strip()]
                else:
                    documents = [(name, json.load(f))]
        except (OSError, ValueError) as e:
            print(f"{name}: {e}")
            return 2
        for label, document in documents:
            problems += report(validator, label, document)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
