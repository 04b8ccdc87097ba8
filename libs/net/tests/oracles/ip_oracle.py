"""Reads a JSON array of address texts on standard input and prints, for each, how Python's ipaddress module
reads it: {"v4": dotted text or null, "v6": compressed text or null}. Scoped IPv6 texts ("%") count as refused,
since the configuration's address form has no zone index."""
import ipaddress
import json
import sys

results = []
for text in json.load(sys.stdin):
    entry = {"v4": None, "v6": None}
    try:
        entry["v4"] = str(ipaddress.IPv4Address(text))
    except ValueError:
        pass
    if "%" not in text:
        try:
            entry["v6"] = ipaddress.IPv6Address(text).compressed
        except ValueError:
            pass
    results.append(entry)
json.dump(results, sys.stdout)
