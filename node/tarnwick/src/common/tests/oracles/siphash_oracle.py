"""SipHash-1-3 with an all-zero key, as CPython 3.11 computes it for bytes objects.

With PYTHONHASHSEED=0 CPython's hash secret is all zero and hash(b"...") of a non-empty byte string is
SipHash-1-3 of its bytes, read as a signed 64-bit number (a result of -1 is reported as -2). The script re-runs
itself with that setting, then reads a JSON request on standard input:
  {"messages": [hex, ...], "digests": [[first_hex, second_hex, length], ...], "keys": [secret_hex, ...],
   "label": hex}
and prints the hashes, the chained digests and the 16- and 32-byte data keys as hex, built here from hash()
alone by the chaining rules, so that only the primitive is shared with the code under test."""
import json
import os
import sys

if os.environ.get("PYTHONHASHSEED") != "0":
    env = dict(os.environ, PYTHONHASHSEED="0")
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

if sys.hash_info.algorithm != "siphash13":
    sys.exit("this Python does not hash with siphash13: " + sys.hash_info.algorithm)


class Ambiguous(Exception):
    """hash() folds -1 into -2 and hashes the empty string to 0; such inputs cannot be checked."""


def siphash(data: bytes) -> int:
    if not data:
        raise Ambiguous()
    value = hash(bytes(data))
    if value == -2:
        raise Ambiguous()
    return value & 0xFFFFFFFFFFFFFFFF


def digest(first: bytes, second: bytes, length: int) -> bytes:
    message = bytearray(first + second)
    out = bytearray()
    for _ in range(length // 8):
        out += siphash(message).to_bytes(8, "big")
        message += out
    return bytes(out)


def key256(secret: bytes, label: bytes) -> bytes:
    message = bytearray(secret + label)
    out = bytearray()
    for i in range(4):
        message += out
        message.append(i)
        out += siphash(message).to_bytes(8, "big")
    return bytes(out)


def checked(function, *args):
    try:
        value = function(*args)
    except Ambiguous:
        return None
    return format(value, "016x") if isinstance(value, int) else value.hex()


request = json.load(sys.stdin)
label = bytes.fromhex(request.get("label", ""))
print(json.dumps({
    "hashes": [checked(siphash, bytes.fromhex(m)) for m in request.get("messages", [])],
    "digests": [checked(digest, bytes.fromhex(a), bytes.fromhex(b), n) for a, b, n in request.get("digests", [])],
    "key128": [checked(digest, bytes.fromhex(s), b"", 16) for s in request.get("keys", [])],
    "key256": [checked(key256, bytes.fromhex(s), label) for s in request.get("keys", [])],
}))
