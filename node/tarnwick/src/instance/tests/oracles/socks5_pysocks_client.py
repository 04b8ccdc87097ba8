"""A CONNECT through a SOCKS5 server with PySocks to a half_close_server.py, half-closing one side first.

socks5_pysocks_client.py PROXY_HOST PROXY_PORT DST_HOST DST_PORT SEND_BYTES client-first|server-first [local-dns]
DST_HOST is an IPv4 or IPv6 literal or a name (the server resolves it, unless local-dns). PROXY_PORT 0 connects
to PROXY_HOST:DST_PORT directly (a port forward). Prints: sent-count
sent-sha256 received-count received-sha256 and the server's first line.
"""
import hashlib
import os
import socket
import sys

import socks

proxy_host, proxy_port, dst_host, dst_port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
count, mode = int(sys.argv[5]), sys.argv[6]
remote_dns = not (len(sys.argv) > 7 and sys.argv[7] == "local-dns")
# The socket is the proxy's (IPv4); an IPv6 destination literal travels as address type 4.
if proxy_port == 0:
    s = socket.create_connection((proxy_host, dst_port), timeout=120)
else:
    s = socks.socksocket(socket.AF_INET)
    s.set_proxy(socks.SOCKS5, proxy_host, proxy_port, rdns=remote_dns)
    s.settimeout(120)
    s.connect((dst_host, dst_port))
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
    received += read_all()
line, _, data = received.partition(b"\n")
print(len(payload), hashlib.sha256(payload).hexdigest(), len(data), hashlib.sha256(data).hexdigest(), line.decode())
