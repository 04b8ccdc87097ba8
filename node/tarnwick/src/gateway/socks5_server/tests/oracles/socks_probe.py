"""Sends raw bytes to a SOCKS5 server and prints, in hex, everything it answers before it closes.

socks_probe.py HOST PORT HEX [close-write]
With close-write the client ends its sending side after the bytes. Exit 0 when the server closed within 40 s,
2 when it kept the connection open.
"""
import socket
import sys

host, port, data = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
s = socket.create_connection((host, port), timeout=40)
s.sendall(data)
if len(sys.argv) > 4 and sys.argv[4] == "close-write":
    s.shutdown(socket.SHUT_WR)
got = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
except ConnectionResetError:
    pass
except socket.timeout:
    print(got.hex())
    sys.exit(2)
print(got.hex())
