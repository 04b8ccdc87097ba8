"""A TLS server on Python's ssl module (code no one here wrote), one scenario for every connection.

usage: tls_echo_server.py PORT CERT KEY SCENARIO
  echo   sends back every byte it reads, until the client closes the connection.
  close  closes each connection right after the handshake.
  stall  reads nothing for half a second after the handshake, then closes (resetting the connection when bytes
         it never read are waiting).
Each connection runs on a thread of its own; a connection whose handshake fails (a test's probe) is dropped. The
server ends after 60 seconds without a new connection."""
import socket
import ssl
import sys
import threading
import time

port, cert, key, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.create_server(("127.0.0.1", port))
listener.settimeout(60)


def serve(raw):
    try:
        with context.wrap_socket(raw, server_side=True) as tls:
            if scenario == "close":
                return
            if scenario == "stall":
                time.sleep(0.5)
                return
            while True:
                data = tls.recv(65536)
                if not data:
                    break
                tls.sendall(data)
    except (OSError, ssl.SSLError):
        pass


while True:
    try:
        raw, _ = listener.accept()
    except socket.timeout:
        break
    threading.Thread(target=serve, args=(raw,), daemon=True).start()
