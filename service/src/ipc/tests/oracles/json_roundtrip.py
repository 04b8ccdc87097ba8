"""Reads one JSON text per line, checks it with Python's json module (member order kept through
object_pairs_hook, no repeated names) and writes it back compactly with ensure_ascii off, one per line."""
import collections
import json
import sys


def pairs(items):
    names = [k for k, _ in items]
    if len(names) != len(set(names)):
        raise ValueError("repeated member in %r" % names)
    return collections.OrderedDict(items)


for line in sys.stdin:
    line = line.rstrip("\n")
    if not line:
        continue
    value = json.loads(line, object_pairs_hook=pairs)
    print(json.dumps(value, separators=(",", ":"), ensure_ascii=False))
