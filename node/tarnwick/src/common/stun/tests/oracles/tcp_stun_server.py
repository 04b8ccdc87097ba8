"""A STUN-over-TCP server for the client's framing checks, its answers laid out by hand with struct (RFC 5389).

usage: tcp_stun_server.py PORT_FILE CASE...
Binds 127.0.0.1 on a port of the kernel's choice, writes the port to PORT_FILE (by rename, so the reader sees it
whole) and answers the i-th connection as CASE i says:
  len0       success, no attributes
  mapped     success with XOR-MAPPED-ADDRESS then MAPPED-ADDRESS (different ports)
  len4076    success, XOR-MAPPED-ADDRESS plus an optional attribute making the body 4076 bytes
  len4074    a header announcing 4074 bytes
  len4080    a header announcing 4080 bytes (and the bytes)
  type40     first byte 0x40
  error      a Binding error response
  otherid    success whose transaction id differs in bytes 8-11
  otherhead  success whose transaction id differs in bytes 0-7 only
  silent     reads the request and never answers
  split      success with XOR-MAPPED-ADDRESS (port 3030), the header first and the body 0.2 s later
  trailing   success with XOR-MAPPED-ADDRESS (port 3131), followed by 8 bytes that belong to no message
  headeronly a header announcing 12 bytes, which never come
"""
import os
import socket
import struct
import sys
import time

COOKIE = 0x2112A442


def attr(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def xor_mapped(ip, port):
    raw = struct.unpack("!I", socket.inet_aton(ip))[0]
    return attr(0x0020, struct.pack("!BBHI", 0, 1, port ^ (COOKIE >> 16), raw ^ COOKIE))


def mapped(ip, port):
    return attr(0x0001, struct.pack("!BBH", 0, 1, port) + socket.inet_aton(ip))


def message(msg_type, tid, body, length=None):
    return struct.pack("!HHI", msg_type, len(body) if length is None else length, COOKIE) + tid + body


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def answer(case, tid):
    if case == "len0":
        return message(0x0101, tid, b"")
    if case == "mapped":
        return message(0x0101, tid, xor_mapped("192.0.2.20", 2020) + mapped("192.0.2.21", 2121))
    if case == "len4076":
        body = xor_mapped("192.0.2.40", 4076)
        body += attr(0x8030, b"\x55" * (4076 - len(body) - 4))
        assert len(body) == 4076
        return message(0x0101, tid, body)
    if case == "len4074":
        return message(0x0101, tid, b"\0" * 4074)
    if case == "len4080":
        return message(0x0101, tid, b"\0" * 4080)
    if case == "type40":
        return b"\x40" + message(0x0101, tid, b"")[1:]
    if case == "error":
        return message(0x0111, tid, attr(0x0009, struct.pack("!HBB", 0, 4, 0) + b"Bad Request"))
    if case == "otherid":
        return message(0x0101, tid[:8] + bytes(b ^ 0xFF for b in tid[8:]), xor_mapped("192.0.2.9", 9))
    if case == "otherhead":
        return message(0x0101, b"\xAA" * 8 + tid[8:], xor_mapped("192.0.2.8", 8))
    raise SystemExit("unknown case " + case)


def main():
    port_file, cases = sys.argv[1], sys.argv[2:]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(tmp, port_file)
    held = []
    for case in cases:
        conn, _ = server.accept()
        header = recv_exact(conn, 20)
        msg_type, length, cookie = struct.unpack("!HHI", header[:8])
        assert msg_type == 0x0001 and cookie == COOKIE, header
        recv_exact(conn, length)
        if case == "silent":
            held.append(conn)
            continue
        tid = header[8:20]
        if case == "split":
            whole = message(0x0101, tid, xor_mapped("192.0.2.30", 3030))
            conn.sendall(whole[:20])
            time.sleep(0.2)
            conn.sendall(whole[20:])
        elif case == "trailing":
            conn.sendall(message(0x0101, tid, xor_mapped("192.0.2.31", 3131)) + b"\xEE" * 8)
        elif case == "headeronly":
            conn.sendall(message(0x0101, tid, b"", length=12))
            held.append(conn)
            continue
        else:
            conn.sendall(answer(case, tid))
        conn.close()
    for conn in held:
        conn.recv(1)  # until the client resets the connection


if __name__ == "__main__":
    main()
