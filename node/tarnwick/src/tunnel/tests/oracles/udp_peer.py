#!/usr/bin/python3
"""A UDP tunnel peer written with the standard library only, for the listener's interop test.

  udp_peer.py V4_PORT V6_PORT

Talks to the listeners on 127.0.0.1:V4_PORT and [::1]:V6_PORT and prints one JSON object with what it saw:
the SACK bytes of a SYN, whether short SYNs got an answer, the SACK of a replayed SYN, which hole-punch requests
made the listener send a punch, and the listener's STUN answers. It also sends data that the test's own side
reads from the accepted tunnel (see udp_interop_test.cpp).
"""
import json
import os
import socket
import struct
import sys

QUIET = 0.2  # how long "no answer" is waited for


def header(conn_id, msg_type, length):
    return struct.pack("<IBBH", conn_id, msg_type, 0, length)


def data(conn_id, text):
    body = bytes(16) + text.encode()  # a zeroed peer header, then the payload
    return header(conn_id, 3, len(body)) + body


def udp(family, addr):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    s.settimeout(QUIET)
    return s


def recv_or_none(s, timeout=QUIET):
    s.settimeout(timeout)
    try:
        return s.recvfrom(4096)
    except socket.timeout:
        return None


def stun_request(tid, change=None):
    attrs = b""
    if change is not None:
        attrs = struct.pack("!HHI", 0x0003, 4, change)
    return struct.pack("!HHI", 0x0001, len(attrs), 0x2112A442) + tid + attrs


def parse_xor_mapped(message, tid):
    msg_type, length, cookie = struct.unpack("!HHI", message[:8])
    out = {"type": msg_type, "length": length, "tid_ok": message[8:20] == tid, "attrs": []}
    pos = 20
    while pos + 4 <= 20 + length:
        atype, alen = struct.unpack("!HH", message[pos:pos + 4])
        value = message[pos + 4:pos + 4 + alen]
        out["attrs"].append(atype)
        if atype == 0x0020:
            port = struct.unpack("!H", value[2:4])[0] ^ 0x2112
            ip = bytes(b ^ k for b, k in zip(value[4:8], struct.pack("!I", 0x2112A442)))
            out["mapped"] = [socket.inet_ntoa(ip), port]
        pos += 4 + alen + (-alen % 4)
    return out


def main():
    v4 = ("127.0.0.1", int(sys.argv[1]))
    v6 = ("::1", int(sys.argv[2]))
    result = {}

    a = udp(socket.AF_INET, "127.0.0.1")
    syn = header(0x01020304, 1, 8) + bytes.fromhex("1122334455667788")
    a.sendto(syn, v4)
    reply = recv_or_none(a, 2.0)
    result["sack"] = reply[0].hex() if reply else None

    b = udp(socket.AF_INET, "127.0.0.1")
    for n in (12, 17):
        b.sendto(header(5, 1, n - 8) + bytes(n - 8), v4)
    result["short_syn_answered"] = recv_or_none(b) is not None

    a.sendto(syn, v4)  # replayed: the SACK was "lost"
    reply = recv_or_none(a, 2.0)
    result["replayed_sack"] = reply[0].hex() if reply else None
    a.sendto(data(0x01020304, "after replay"), v4)
    # Five datagrams of one size and a shorter one in one segmented send: the kernel keeps them one message up
    # to a receiver that coalesces (loopback does not cut it), which must still see the six datagrams.
    run = [data(0x01020304, "seg-%02d" % i) for i in range(5)] + [data(0x01020304, "s5")]
    try:
        a.sendmsg([b"".join(run)], [(socket.SOL_UDP, 103, struct.pack("=H", len(run[0])))], 0, v4)  # UDP_SEGMENT
        result["segmented_sent"] = True
    except OSError:
        for d in run:
            a.sendto(d, v4)
        result["segmented_sent"] = False
    a.sendto(data(0x01020305, "wrong conn id"), v4)
    c = udp(socket.AF_INET, "127.0.0.1")
    c.sendto(data(0x01020304, "other source"), v4)
    a.sendto(data(0x01020304, "last"), v4)

    t4 = udp(socket.AF_INET, "127.0.0.1")
    t6 = udp(socket.AF_INET6, "::1")
    t4_port = t4.getsockname()[1]
    t6_port = t6.getsockname()[1]
    v4_punch = header(0, 6, 6) + socket.inet_aton("127.0.0.1") + struct.pack("<H", t4_port)
    v6_punch = header(0, 7, 18) + socket.inet_pton(socket.AF_INET6, "::1") + struct.pack("<H", t6_port)
    punches = {}
    for name, family, source, request, listener, target in (
            ("v4 from 127.0.0.1", socket.AF_INET, "127.0.0.1", v4_punch, v4, t4),
            ("v4 from 127.8.9.10", socket.AF_INET, "127.8.9.10", v4_punch, v4, t4),
            ("v4 from ::1", socket.AF_INET6, "::1", v4_punch, v6, t4),
            ("v6 from ::1", socket.AF_INET6, "::1", v6_punch, v6, t6),
            ("v6 from 127.0.0.1", socket.AF_INET, "127.0.0.1", v6_punch, v4, t6)):
        s = udp(family, source)
        s.sendto(request, listener)
        got = recv_or_none(target)
        punches[name] = None if got is None else {
            "len": len(got[0]), "header": got[0][:8].hex(), "from_port": got[1][1]}
    result["punches"] = punches

    s = udp(socket.AF_INET, "127.0.0.1")
    tid = b"twnk" + bytes(4) + os.urandom(4)
    s.sendto(stun_request(tid), v4)
    reply = recv_or_none(s, 2.0)
    result["stun"] = None if reply is None else dict(parse_xor_mapped(reply[0], tid), from_port=reply[1][1])
    result["stun_client"] = list(s.getsockname())
    s.sendto(stun_request(tid, change=0x2), v4)
    reply = recv_or_none(s, 2.0)
    result["stun_change_port"] = None if reply is None else dict(parse_xor_mapped(reply[0], tid),
                                                                 from_port=reply[1][1])
    s.sendto(stun_request(b"nope" + bytes(8)), v4)
    result["unmarked_answered"] = recv_or_none(s) is not None

    print(json.dumps(result))


if __name__ == "__main__":
    main()
