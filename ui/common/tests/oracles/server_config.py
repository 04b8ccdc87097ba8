"""The configuration string of server settings, computed with Python's base64 and json: reads one JSON array
[host, relay, api, key] per line and prints its string; with "decode" reads strings and prints the four fields as
a JSON array."""
import base64
import json
import sys

if len(sys.argv) > 1 and sys.argv[1] == "decode":
    for line in sys.stdin.read().splitlines():
        text = line[::-1]
        text += "=" * (-len(text) % 4)
        obj = json.loads(base64.urlsafe_b64decode(text).decode("utf-8", "replace"))
        print(json.dumps([obj.get("host") or "", obj.get("relay") or "", obj.get("api") or "", obj.get("key") or ""]))
else:
    for line in sys.stdin.read().splitlines():
        host, relay, api, key = json.loads(line)
        body = json.dumps({"host": host, "relay": relay, "api": api, "key": key}, separators=(",", ":"),
                          ensure_ascii=False)
        print(base64.urlsafe_b64encode(body.encode("utf-8")).decode("ascii")[::-1])
