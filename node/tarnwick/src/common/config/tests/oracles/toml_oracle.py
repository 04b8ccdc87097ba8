"""TOML peers for the configuration tests: Python 3.11's tomllib reads, python3-toml writes.

  toml_oracle.py parse          TOML on stdin -> JSON on stdout (keys in document order; date-times as text)
  toml_oracle.py emit LAYOUT    JSON on stdin -> TOML on stdout, written in another layout than ours:
      sections  python3-toml's own layout: [table] and [[array of tables]] sections
      inline    every nested table as an inline table ({ ... }), arrays of tables as arrays of inline tables
      dotted    nested tables as dotted keys (a.b.c = value); arrays of tables stay inline arrays
(python3-toml writes the scalars in every layout; its own inline tables break lines, so those are composed here)
A parse failure exits with status 2 and the reason on stderr."""
import datetime
import json
import sys
import tomllib

import toml


def to_json(value):
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    raise TypeError(type(value))


ENCODER = toml.TomlEncoder()


def quote_key(key):
    if key and all((c.isascii() and c.isalnum()) or c in "_-" for c in key):
        return key
    return ENCODER.dump_value(key)


def inline_value(value):
    """One value on one line: python3-toml writes the scalars, tables become { ... } and lists [ ... ]."""
    if isinstance(value, dict):
        if not value:
            return "{}"
        return "{ " + ", ".join(quote_key(k) + " = " + inline_value(v) for k, v in value.items()) + " }"
    if isinstance(value, list):
        return "[" + ", ".join(inline_value(v) for v in value) + "]"
    return str(ENCODER.dump_value(value))


def dotted_lines(prefix, table, out):
    """Nested tables as dotted keys; lists (arrays of tables included) and empty tables stay inline values."""
    for key, value in table.items():
        path = prefix + [quote_key(key)]
        if isinstance(value, dict) and value:
            dotted_lines(path, value, out)
        else:
            out.append(".".join(path) + " = " + inline_value(value))


def main():
    mode = sys.argv[1]
    if mode == "parse":
        try:
            document = tomllib.loads(sys.stdin.read())
        except tomllib.TOMLDecodeError as error:
            print(error, file=sys.stderr)
            sys.exit(2)
        json.dump(document, sys.stdout, default=to_json)
        return
    document = json.load(sys.stdin)
    layout = sys.argv[2]
    if layout == "sections":
        sys.stdout.write(toml.dumps(document))
    elif layout == "inline":
        lines = [quote_key(k) + " = " + inline_value(v) for k, v in document.items()]
        sys.stdout.write("\n".join(lines) + "\n")
    elif layout == "dotted":
        lines = []
        dotted_lines([], document, lines)
        sys.stdout.write("\n".join(lines) + "\n")
    else:
        sys.exit("unknown layout " + layout)


main()
