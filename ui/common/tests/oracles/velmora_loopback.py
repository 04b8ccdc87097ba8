"""Whether a device target names only this computer's loopback, as urllib.parse and ipaddress read it: one JSON
text a line in, "1" or "0" a line out (an address whose port is no number counts as no address)."""
import ipaddress
import json
import sys
import urllib.parse


def loopback(target):
    try:
        parts = urllib.parse.urlsplit("tcp://" + target)
        host = (parts.hostname or "").lower()
        parts.port  # raises for a port that is no number
    except ValueError:
        return False
    if host in ("localhost", "::1"):
        return True
    if host.count(".") != 3:
        return False
    try:
        address = ipaddress.IPv4Address(host)
    except ValueError:
        return False
    return address in ipaddress.IPv4Network("127.0.0.0/8")


for line in sys.stdin.read().splitlines():
    print("1" if loopback(json.loads(line)) else "0")
