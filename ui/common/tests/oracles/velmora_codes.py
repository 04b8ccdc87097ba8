"""Device comparison codes as Python's re reads the pattern: one JSON text a line in, "1" or "0" out."""
import json
import re
import sys

PATTERN = re.compile(r"^[0-9A-F]{4} \u00b7 [0-9A-F]{4} \u00b7 [0-9A-F]{4}$")
for line in sys.stdin.read().splitlines():
    text = json.loads(line)
    # "$" also matches before a final newline in Python; the code must end where the pattern ends.
    print("1" if PATTERN.match(text) and not text.endswith("\n") else "0")
