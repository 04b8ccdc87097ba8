"""A kernel TCP echo server on 127.0.0.1 at a port the kernel picks. Writes the port to argv[1] (complete when the
file appears); for each connection echoes every byte, half-closes after the client's end of stream and appends
"<client address> <bytes> <sha256 of what it received>" to argv[2]."""
import hashlib
import os
import socket
import sys
import threading

port_file, log_file = sys.argv[1], sys.argv[2]
lock = threading.Lock()


def serve(conn, addr):
    digest = hashlib.sha256()
    total = 0
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            digest.update(data)
            total += len(data)
            conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
    with lock, open(log_file, "a") as log:
        log.write(f"{addr[0]} {total} {digest.hexdigest()}\n")


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 0))
server.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    conn, addr = server.accept()
    threading.Thread(target=serve, args=(conn, addr), daemon=True).start()
