"""Reads a TOML file with Python's tomllib and prints it as JSON (date-times as text), or exits 1 on a parse error."""
import datetime
import json
import sys
import tomllib


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, (datetime.date, datetime.time, datetime.datetime)):
        return value.isoformat()
    return value


with open(sys.argv[1], "rb") as f:
    try:
        document = tomllib.load(f)
    except tomllib.TOMLDecodeError as error:
        print(error, file=sys.stderr)
        sys.exit(1)
print(json.dumps(plain(document), ensure_ascii=False))
