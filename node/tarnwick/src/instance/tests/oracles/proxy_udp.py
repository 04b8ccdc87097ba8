"""UDP through the subnet proxy.

  proxy_udp.py server HOST PORT_FILE   an echo server on HOST at a port the kernel picks (written to PORT_FILE)
  proxy_udp.py client HOST PORT SIZE...  one socket sends a datagram of each SIZE (random bytes) to HOST:PORT and
                                       waits up to 10 s for its answer; prints per size "<size> <same|differs|lost>
                                       <answer's source address>:<port>"
"""
import os
import socket
import sys

mode = sys.argv[1]
if mode == "server":
    host, port_file = sys.argv[2], sys.argv[3]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((host, 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        data, addr = server.recvfrom(65535)
        server.sendto(data, addr)
else:
    host, port = sys.argv[2], int(sys.argv[3])
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(10)
    for size in (int(s) for s in sys.argv[4:]):
        data = os.urandom(size)
        client.sendto(data, (host, port))
        try:
            answer, addr = client.recvfrom(65535)
            print(size, "same" if answer == data else "differs", f"{addr[0]}:{addr[1]}")
        except socket.timeout:
            print(size, "lost", "-")
