"""A kernel UDP echo server on 127.0.0.1 at a port the kernel picks. Writes the port to argv[1] (complete when the
file appears); answers every datagram with the same bytes and appends "<sender port> <bytes>" to argv[2]."""
import os
import socket
import sys

port_file, log_file = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 0))
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    data, addr = server.recvfrom(65535)
    server.sendto(data, addr)
    with open(log_file, "a") as log:
        log.write(f"{addr[1]} {len(data)}\n")
