"""A TCP server on Python's socket module that answers WebSocket opening requests wrongly: for each connection it
reads the request head (up to the empty line), writes REPLY (hexadecimal, possibly empty) and closes.

usage: upgrade_peer.py PORT REPLY
A readiness probe that connects and closes only ends early. The server ends after 30 seconds without a connection."""
import socket
import sys

port, reply = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
listener = socket.create_server(("127.0.0.1", port))
listener.settimeout(30)
while True:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        break
    conn.settimeout(10)
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        if head:
            conn.sendall(reply)
    except OSError as e:
        print("PEER: %s" % e, file=sys.stderr, flush=True)
    conn.close()
listener.close()
