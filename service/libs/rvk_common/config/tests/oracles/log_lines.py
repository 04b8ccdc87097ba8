"""Parses log lines "[time] LEVEL [file:line] message" from standard input with datetime.strptime.

Prints one JSON object per line: the time in ISO form with its offset, the level, file, line and message.
Exits 1 at the first line that does not parse.
"""
import datetime
import json
import re
import sys

pattern = re.compile(r"^\[(?P<time>[^\]]+)\] (?P<level>ERROR|WARN|INFO|DEBUG|TRACE) \[(?P<file>.*):(?P<line>\d+)\] (?P<message>.*)$")
for raw in sys.stdin.read().splitlines():
    match = pattern.match(raw)
    if not match:
        print("no match: " + raw, file=sys.stderr)
        sys.exit(1)
    when = datetime.datetime.strptime(match["time"], "%Y-%m-%d %H:%M:%S.%f %z")
    print(json.dumps({"time": when.isoformat(), "level": match["level"], "file": match["file"],
                      "line": int(match["line"]), "message": match["message"]}))
