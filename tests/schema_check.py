#!/usr/bin/env python3
"""Checks JSON documents against a JSON Schema (draft 2020-12).

Usage: schema_check.py SCHEMA DOCUMENT...
Prints one line per problem ("DOCUMENT: at PATH: MESSAGE") and exits 1 when
there is any, 2 when the schema itself is not valid or a file cannot be read.
"""
import json
import sys

import jsonschema


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
    except (OSError, ValueError, jsonschema.SchemaError) as e:
        print(f"{argv[1]}: {e}")
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    problems = 0
    for name in argv[2:]:
        try:
            with open(name, encoding="utf-8") as f:
                document = json.load(f)
        except (OSError, ValueError) as e:
            print(f"{name}: {e}")
            return 2
        for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
            path = "/".join(str(p) for p in error.absolute_path) or "(document)"
            print(f"{name}: at {path}: {error.message}")
            problems += 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
