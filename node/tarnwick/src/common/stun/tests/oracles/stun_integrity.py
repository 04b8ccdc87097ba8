#!/usr/bin/python3
"""STUN messages signed and checked with Python's standard library alone (struct, hmac, hashlib, zlib, ipaddress),
for the codec's test: RFC 5389/8489 layout, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY (HMAC-SHA1), MESSAGE-INTEGRITY-SHA256
and FINGERPRINT (CRC-32 XOR 0x5354554E).

  stun_integrity.py build         one line per message built here: NAME HEX
  stun_integrity.py sign HEX      the message with MESSAGE-INTEGRITY-SHA256 and FINGERPRINT appended: HEX
  stun_integrity.py check HEX...  one JSON object per message: integrity, integrity_sha256 and fingerprint (true,
                                  false, or null when absent) and xor_mapped ([ip, port] of every XOR-MAPPED-ADDRESS under
                                  0x0020 or 0x8020, in wire order)
"""
import hashlib
import hmac
import ipaddress
import json
import struct
import sys
import zlib

COOKIE = 0x2112A442
KEY = b"VOkJxbRl1RmTxUk/WvJxBt"
FINGERPRINT_XOR = 0x5354554E


def attribute(kind, value, pad=b"\0"):
    return struct.pack("!HH", kind, len(value)) + value + pad * ((4 - len(value) % 4) % 4)


def header(message_type, length, tid):
    return struct.pack("!HHI", message_type, length, COOKIE) + tid


def with_length(message, length):
    return message[:2] + struct.pack("!H", length) + message[4:]


def append_integrity(message, kind, digest):
    # The length counts the attribute about to be added; the digest covers everything before it.
    size = hashlib.new(digest).digest_size
    body = len(message) - 20 + 4 + size
    mac = hmac.new(KEY, with_length(message, body), digest).digest()
    return with_length(message, body) + attribute(kind, mac)


def append_fingerprint(message):
    body = len(message) - 20 + 8
    crc = (zlib.crc32(with_length(message, body)) ^ FINGERPRINT_XOR) & 0xFFFFFFFF
    return with_length(message, body) + attribute(0x8028, struct.pack("!I", crc))


def xor_address(ip, port, tid):
    address = ipaddress.ip_address(ip)
    key = struct.pack("!I", COOKIE) + tid
    raw = address.packed
    family = 1 if address.version == 4 else 2
    xored = bytes(a ^ b for a, b in zip(raw, key))
    return struct.pack("!BBH", 0, family, port ^ (COOKIE >> 16)) + xored


def plain_address(ip, port):
    address = ipaddress.ip_address(ip)
    return struct.pack("!BBH", 0, 1 if address.version == 4 else 2, port) + address.packed


def message(message_type, tid, attributes):
    body = b"".join(attributes)
    return header(message_type, len(body), tid) + body


def build():
    tid = bytes.fromhex("0123456789abcdef01020304")
    request = message(0x0001, tid, [
        attribute(0x0006, b"evtj:h6vY"),                                   # USERNAME
        attribute(0x001E, hashlib.sha256(b"evtj:h6vY:example.org").digest()),  # USERHASH
        attribute(0x001D, struct.pack("!HH", 2, 0)),                       # PASSWORD-ALGORITHM SHA-256
        attribute(0x0003, struct.pack("!I", 4)),                           # CHANGE-REQUEST, change IP
        attribute(0x8022, b"py stdlib", b" "),                             # SOFTWARE, padded with blanks
    ])
    request = append_fingerprint(append_integrity(append_integrity(request, 0x0008, "sha1"), 0x001C, "sha256"))

    tid6 = bytes.fromhex("b7e7a701bc34d686fa87dfae")
    v6 = message(0x0101, tid6, [
        attribute(0x0020, xor_address("2001:db8:1234:5678:11:2233:4455:6677", 32853, tid6)),
        attribute(0x802B, plain_address("203.0.113.8", 3478)),
    ])
    v6 = append_fingerprint(append_integrity(v6, 0x0008, "sha1"))

    tid4 = bytes.fromhex("fedcba9876543210a0b0c0d0")
    v4 = message(0x0101, tid4, [
        attribute(0x8020, xor_address("192.0.2.33", 61000, tid4)),
        attribute(0x802C, plain_address("2001:db8::5", 3479)),
    ])
    v4 = append_fingerprint(v4)
    for name, m in (("request_rfc8489", request), ("response_v6", v6), ("response_v4_8020", v4)):
        print(name, m.hex())


def check(data):
    out = {"integrity": None, "integrity_sha256": None, "fingerprint": None, "xor_mapped": []}
    tid = data[8:20]
    pos = 20
    while pos + 4 <= len(data):
        kind, length = struct.unpack("!HH", data[pos:pos + 4])
        value = data[pos + 4:pos + 4 + length]
        end = pos + 4 + length + (4 - length % 4) % 4
        covered = with_length(data[:pos], end - 20)
        if kind == 0x0008:
            out["integrity"] = hmac.compare_digest(hmac.new(KEY, covered, "sha1").digest(), value)
        elif kind == 0x001C:
            out["integrity_sha256"] = hmac.compare_digest(hmac.new(KEY, covered, "sha256").digest(), value)
        elif kind == 0x8028:
            crc = (zlib.crc32(covered) ^ FINGERPRINT_XOR) & 0xFFFFFFFF
            out["fingerprint"] = struct.pack("!I", crc) == value
        elif kind in (0x0020, 0x8020):
            family, port = value[1], struct.unpack("!H", value[2:4])[0] ^ (COOKIE >> 16)
            key = struct.pack("!I", COOKIE) + tid
            raw = bytes(a ^ b for a, b in zip(value[4:], key))
            ip = ipaddress.IPv4Address(raw) if family == 1 else ipaddress.IPv6Address(raw)
            out["xor_mapped"].append([str(ip), port])
        pos = end
    return out


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build()
    elif sys.argv[1] == "sign":
        print(append_fingerprint(append_integrity(bytes.fromhex(sys.argv[2]), 0x001C, "sha256")).hex())
    elif sys.argv[1] == "check":
        for text in sys.argv[2:]:
            print(json.dumps(check(bytes.fromhex(text))))
    else:
        sys.exit("unknown command " + sys.argv[1])
