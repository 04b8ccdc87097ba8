"""A kernel TCP echo server on argv[1] at a port the kernel picks. Writes the port to argv[2] (complete when the
file appears); for each connection echoes every byte, half-closes after the client's end of stream and appends
"<client address> <bytes> <sha256 of what it received>" to argv[3]."""
import hashlib
import os
import socket
import sys
import threading

host, port_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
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
server.bind((host, 0))
server.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    conn, addr = server.accept()
    threading.Thread(target=serve, args=(conn, addr), daemon=True).start()
