"""A UDP STUN server that answers one binding request with forgeries and junk before the true answer, all laid out
by hand with struct (RFC 5389).

usage: udp_stun_forger.py PORT_FILE
Binds 127.0.0.1 on a port of the kernel's choice (the server), plus 127.0.0.1 and 127.0.0.2 on ports of the
kernel's choice (the forgers), writes the server's port to PORT_FILE (by rename, so the reader sees it whole),
takes the first request and sends to where it came from, in this order:
  from 127.0.0.1, another port: a success answer with the request's id, XOR-MAPPED 203.0.113.1:1
  from 127.0.0.2:               a success answer with the request's id, XOR-MAPPED 203.0.113.2:2
  from the server: 19 bytes of junk
  from the server: the request's id under a wrong magic cookie
  from the server: the request's id in a header announcing 400 bytes that do not follow
  from the server: a Binding error response with the request's id
  from the server: a success answer whose id differs in bytes 8-11, XOR-MAPPED 203.0.113.3:3
  from the server: the true answer, XOR-MAPPED of where the request came from
and ends (the request's second copy is left unread).
"""
import os
import socket
import struct
import sys

COOKIE = 0x2112A442


def attr(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def xor_mapped(ip, port):
    raw = struct.unpack("!I", socket.inet_aton(ip))[0]
    return attr(0x0020, struct.pack("!BBHI", 0, 1, port ^ (COOKIE >> 16), raw ^ COOKIE))


def message(msg_type, tid, body, length=None, cookie=COOKIE):
    return struct.pack("!HHI", msg_type, len(body) if length is None else length, cookie) + tid + body


def main():
    port_file = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_port.bind(("127.0.0.1", 0))
    other_ip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_ip.bind(("127.0.0.2", 0))
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(tmp, port_file)

    data, client = server.recvfrom(2048)
    msg_type, _, cookie = struct.unpack("!HHI", data[:8])
    assert msg_type == 0x0001 and cookie == COOKIE, data
    tid = data[8:20]
    other_tid = tid[:8] + bytes(b ^ 0xFF for b in tid[8:])
    other_port.sendto(message(0x0101, tid, xor_mapped("203.0.113.1", 1)), client)
    other_ip.sendto(message(0x0101, tid, xor_mapped("203.0.113.2", 2)), client)
    server.sendto(b"\x01" * 19, client)
    server.sendto(message(0x0101, tid, b"", cookie=COOKIE ^ 0xFFFFFFFF), client)
    server.sendto(message(0x0101, tid, b"", length=400), client)
    server.sendto(message(0x0111, tid, attr(0x0009, struct.pack("!HBB", 0, 4, 0) + b"Bad Request")), client)
    server.sendto(message(0x0101, other_tid, xor_mapped("203.0.113.3", 3)), client)
    server.sendto(message(0x0101, tid, xor_mapped(client[0], client[1])), client)


if __name__ == "__main__":
    main()
