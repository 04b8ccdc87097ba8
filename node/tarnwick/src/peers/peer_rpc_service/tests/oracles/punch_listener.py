# A UDP listener of Python's own socket module standing in for the node's UDP listener: binds loopback port 0
# of the given family, writes the port to PORT_FILE, then records up to three datagrams (hex) with their arrival
# times, and prints them with the bytes a punch request toward TARGET_IP:TARGET_PORT must have, built here with
# struct. Usage: punch_listener.py 4|6 PORT_FILE TARGET_IP TARGET_PORT
import json
import os
import socket
import struct
import sys

family = socket.AF_INET6 if sys.argv[1] == "6" else socket.AF_INET
sock = socket.socket(family, socket.SOCK_DGRAM)
sock.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
sock.settimeout(5)
# Arrival times from the kernel (SO_TIMESTAMPNS), not from when this script got round to reading.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(sock.getsockname()[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])

target_ip, target_port = sys.argv[3], int(sys.argv[4])
packed = socket.inet_pton(family, target_ip)
kind, payload = (7, 18) if family == socket.AF_INET6 else (6, 6)
expected = struct.pack("<IBBH", target_port, kind, 0, payload) + packed + struct.pack("<H", target_port)

got = []
try:
    while len(got) < 3:
        data, ancillary, _flags, source = sock.recvmsg(2048, socket.CMSG_SPACE(16))
        at = None
        for level, cmsg_type, cmsg_data in ancillary:
            if level == socket.SOL_SOCKET and cmsg_type == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", cmsg_data[:16])
                at = seconds + nanoseconds / 1e9
        got.append({"hex": data.hex(), "at": at, "source_port": source[1]})
except socket.timeout:
    pass
print(json.dumps({"expected": expected.hex(), "got": got}))
