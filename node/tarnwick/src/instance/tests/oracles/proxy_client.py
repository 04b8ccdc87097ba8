"""A kernel TCP client: connects to argv[1]:argv[2] (30 s limit), sends argv[3] random bytes, half-closes, reads to
the end of stream. Prints "<bytes sent> <sha256 sent> <bytes received> <sha256 received>", or "refused" / "reset"
when the connection is refused or reset before any byte comes back."""
import hashlib
import os
import socket
import sys
import threading

host, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = os.urandom(size)
try:
    conn = socket.create_connection((host, port), timeout=30)
except ConnectionRefusedError:
    print("refused")
    sys.exit(0)
except ConnectionResetError:
    print("reset")
    sys.exit(0)
conn.settimeout(60)


def send():
    conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)


sender = threading.Thread(target=send)
sender.start()
digest = hashlib.sha256()
total = 0
try:
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        digest.update(chunk)
        total += len(chunk)
except (ConnectionResetError, ConnectionRefusedError):
    if total == 0:
        print("reset")
        sys.exit(0)
    raise
sender.join()
print(size, hashlib.sha256(data).hexdigest(), total, digest.hexdigest())
