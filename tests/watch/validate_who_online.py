#!/usr/bin/env python3
"""Validates what kestrix2-watch publishes against docs/who-online.schema.json
with the real JSON Schema validator (Debian's python3-jsonschema).

validate_who_online.py SCHEMA DEF [--lines] FILE...
DEF names one of the schema's $defs (document, node, summary, event). Each
FILE is one instance, or with --lines one instance a line. Prints each
failure and exits 1 when there was one, 2 when the schema itself is bad."""
import json
import sys

import jsonschema


def main(argv):
    schema_path, definition = argv[1], argv[2]
    rest = argv[3:]
    lines = bool(rest) and rest[0] == "--lines"
    files = rest[1:] if lines else rest
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        print(f"{schema_path}: not a valid schema: {e.message}")
        return 2
    if definition not in schema.get("$defs", {}):
        print(f"{schema_path}: no $defs/{definition}")
        return 2
    root = dict(schema)
    root["$ref"] = "#/$defs/" + definition
    validator = jsonschema.Draft202012Validator(root, format_checker=jsonschema.FormatChecker())
    failures = checked = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            texts = [t for t in f.read().split("\n") if t] if lines else [f.read()]
        for i, text in enumerate(texts):
            where = f"{path}:{i + 1}" if lines else path
            checked += 1
            try:
                instance = json.loads(text)
            except ValueError as e:
                print(f"{where}: not JSON: {e}")
                failures += 1
                continue
            for error in validator.iter_errors(instance):
                print(f"{where}: {'/'.join(map(str, error.absolute_path))}: {error.message}")
                failures += 1
    if checked == 0:
        print("nothing to check")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
