"""The peer center's digest computed from CPython's own hash: SipHash-1-3 with an all-zero key.

With PYTHONHASHSEED=0 CPython hashes a non-empty bytes object with SipHash-1-3 under the zero key (the result read
as a signed 64-bit number, -1 folded into -2). The script re-runs itself with that setting, reads JSON from standard
input: {"sets": [[[src, dst], ...], ...]}, sorts each set's pairs, packs them with struct ("<II" each) and prints
{"digests": [unsigned value or null, ...], "empty": value}. hash() gives 0 for empty input, so the empty set's
value comes from a plain SipHash-1-3 written below, which is first checked against hash() on many inputs."""
import json
import os
import random
import struct
import sys

if os.environ.get("PYTHONHASHSEED") != "0":
    env = dict(os.environ, PYTHONHASHSEED="0")
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

if sys.hash_info.algorithm != "siphash13":
    sys.exit("this Python does not hash with siphash13: " + sys.hash_info.algorithm)

MASK = 0xFFFFFFFFFFFFFFFF


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13(data: bytes, k0: int = 0, k1: int = 0) -> int:
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    whole = len(data) // 8 * 8
    for i in range(0, whole, 8):
        m = struct.unpack("<Q", data[i:i + 8])[0]
        v3 ^= m
        rnd()
        v0 ^= m
    tail = data[whole:] + bytes(7 - (len(data) - whole))
    b = (len(data) & 0xFF) << 56 | int.from_bytes(tail, "little")
    v3 ^= b
    rnd()
    v0 ^= b
    v2 ^= 0xFF
    rnd(); rnd(); rnd()
    return v0 ^ v1 ^ v2 ^ v3


def cpython(data: bytes):
    value = hash(data)
    if value == -2:
        return None  # -1 and -2 both read -2
    return value & MASK


rng = random.Random(1)
for length in list(range(1, 41)) + [63, 64, 65, 200]:
    for _ in range(3):
        data = bytes(rng.randrange(256) for _ in range(length))
        expected = cpython(data)
        if expected is not None and siphash13(data) != expected:
            sys.exit("plain SipHash-1-3 disagrees with hash() at length %d" % length)

request = json.load(sys.stdin)
digests = []
for pairs in request["sets"]:
    packed = b"".join(struct.pack("<II", src, dst) for src, dst in sorted(set(map(tuple, pairs))))
    digests.append(cpython(packed) if packed else None)
print(json.dumps({"digests": digests, "empty": siphash13(b"")}))
