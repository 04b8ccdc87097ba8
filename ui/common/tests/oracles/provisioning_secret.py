"""The secret of two-factor provisioning texts as Python's re finds it: reads one JSON-quoted text a line and prints,
a line each, the JSON of the first match of secret=([^&]+) (null when there is none)."""
import json
import re
import sys

for line in sys.stdin.read().splitlines():
    match = re.search(r"secret=([^&]+)", json.loads(line))
    print(json.dumps(match.group(1) if match else None))
