"""A CONNECT through a SOCKS5 server to a half_close_server.py, half-closing one side first.

socks_halfclose.py PROXY_HOST PROXY_PORT DST_HOST DST_PORT SEND_BYTES client-first|server-first
client-first: sends SEND_BYTES, ends its side, then reads the server's answer (its SHA-256 of what it got, then
the bytes it sends) to the end. server-first: the server sends first and ends its side; the client reads to the
end, then sends. Prints: sent-count sent-sha256 received-count received-sha256 server-line.
"""
import hashlib
import os
import socket
import struct
import sys

proxy_host, proxy_port, dst_host, dst_port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
count, mode = int(sys.argv[5]), sys.argv[6]
s = socket.create_connection((proxy_host, proxy_port), timeout=60)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
name = dst_host.encode()
s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", dst_port))
reply = b""
while len(reply) < 10:
    chunk = s.recv(10 - len(reply))
    assert chunk, reply
    reply += chunk
assert reply == bytes.fromhex("05000001" "7f000001" "0000"), reply.hex()
payload = os.urandom(count)
s.sendall(mode.encode() + b"\n")


def read_all():
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return got
        got += chunk


if mode == "client-first":
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    received = read_all()
else:
    received = read_all()
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    # The server answers once it has read our end.
    tail = read_all()
    received += tail
line, _, data = received.partition(b"\n")
print(len(payload), hashlib.sha256(payload).hexdigest(), len(data), hashlib.sha256(data).hexdigest(), line.decode())
