"""A stand-in agent on a unix socket, written independently of our IPC code.

usage: ipc_echo_agent.py SOCKET_PATH [OPTIONS_JSON]
Serves one connection: each frame (1-4 byte little-endian header: low two bits + 1 = header length, value >> 2 =
payload length) holds one JSON message; {"t":"Options","c":null} is answered with an option map (OPTIONS_JSON,
{"from": "python"} without it), every other
message is sent back re-encoded by Python's json module. Prints READY once listening."""
import json
import os
import socket
import sys


def frame(payload):
    n = len(payload)
    for size, tag, limit in ((1, 0, 0x3F), (2, 1, 0x3FFF), (3, 2, 0x3FFFFF), (4, 3, 0x3FFFFFFF)):
        if n <= limit:
            return ((n << 2) | tag).to_bytes(size, "little") + payload
    raise ValueError("too long")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


path = sys.argv[1]
options = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {"from": "python"}
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(1)
print("READY", flush=True)
server.settimeout(20)
conn, _ = server.accept()
conn.settimeout(20)
while True:
    first = read_exact(conn, 1)
    if first is None:
        break
    size = (first[0] & 3) + 1
    header = first + (read_exact(conn, size - 1) if size > 1 else b"")
    length = int.from_bytes(header, "little") >> 2
    message = json.loads(read_exact(conn, length).decode("utf-8"))
    if message == {"t": "Options", "c": None}:
        reply = {"t": "Options", "c": options}
    else:
        reply = message
    conn.sendall(frame(json.dumps(reply, separators=(",", ":"), ensure_ascii=False).encode("utf-8")))
conn.close()
