"""Writes a TOML document with python3-toml's writer from the JSON object on standard input."""
import json
import sys

import toml

print(toml.dumps(json.loads(sys.stdin.read())), end="")
