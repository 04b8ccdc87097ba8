"""Policy files as Debian's Python sees them.

check FILE          : prints "ok" when FILE parses with json (member order kept), its members are exactly
                      strict, revision, devices in that order, device keys ascend, each entry is exactly
                      allowed, epoch, and the bytes equal json.dumps(obj, separators=(",", ":"), ensure_ascii=False).
write FILE JSONSPEC : writes json.dumps of the Python value given as JSON text (for fixtures made by Python).
many FILE N         : writes a policy of N devices "k000".. with json.dumps.
sha256 TEXT         : prints the SHA-256 hex of TEXT's UTF-8 bytes.
listdir DIR         : prints the sorted names in DIR, one a line.
"""
import hashlib
import json
import os
import sys


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def check(path):
    raw = open(path, "rb").read()
    text = raw.decode("utf-8")
    pairs = json.loads(text, object_pairs_hook=lambda items: items)
    assert [k for k, _ in pairs] == ["strict", "revision", "devices"], pairs
    devices = pairs[2][1]
    keys = [k for k, _ in devices]
    assert keys == sorted(keys), keys
    assert len(set(keys)) == len(keys), keys
    for _, entry in devices:
        assert [k for k, _ in entry] == ["allowed", "epoch"], entry
    obj = json.loads(text)
    assert dumps(obj).encode("utf-8") == raw, (dumps(obj), text)
    print("ok")


def main():
    command = sys.argv[1]
    if command == "check":
        check(sys.argv[2])
    elif command == "write":
        with open(sys.argv[2], "w", encoding="utf-8") as out:
            out.write(dumps(json.loads(sys.argv[3])))
    elif command == "many":
        n = int(sys.argv[3])
        obj = {"strict": False, "revision": 3,
               "devices": {"k%03d" % i: {"allowed": True, "epoch": i} for i in range(n)}}
        with open(sys.argv[2], "w", encoding="utf-8") as out:
            out.write(dumps(obj))
    elif command == "sha256":
        print(hashlib.sha256(sys.argv[2].encode("utf-8")).hexdigest())
    elif command == "listdir":
        for name in sorted(os.listdir(sys.argv[2])):
            print(name)
    else:
        raise SystemExit("unknown command " + command)


main()
