"""Serves half-closing clients: the first line names the mode.

half_close_server.py HOST PORT_FILE SEND_BYTES
client-first: reads to the client's end, then sends "<count> <sha256>\n" of what it read and SEND_BYTES bytes,
and closes. server-first: sends "first\n" and SEND_BYTES bytes, ends its side, reads to the client's end, then
sends nothing more (the line of what it read goes to stdout).
"""
import hashlib
import os
import socket
import sys
import threading

host, port_file, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((host, 0))
listener.listen(64)


def serve(conn):
    with conn:
        mode = b""
        while not mode.endswith(b"\n"):
            c = conn.recv(1)
            if not c:
                return
            mode += c
        if mode == b"client-first\n":
            got = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
            data = os.urandom(count)
            conn.sendall(b"%d %s %s\n" % (len(got), hashlib.sha256(got).hexdigest().encode(),
                                           hashlib.sha256(data).hexdigest().encode()) + data)
        else:
            data = os.urandom(count)
            conn.sendall(b"%s\n" % hashlib.sha256(data).hexdigest().encode() + data)
            conn.shutdown(socket.SHUT_WR)
            got = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
            print(len(got), hashlib.sha256(got).hexdigest(), flush=True)


with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
