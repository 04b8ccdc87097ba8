"""A SOCKS5 proxy on Python's socket module, which reads the client's messages as RFC 1928 and
RFC 1929 frame them and then breaks off or answers as its scenario says.

usage: socks5_peer.py PORT SCENARIO [HEX]
  close          reads the greeting and closes without a byte of answer.
  half-choice    reads the greeting, sends the first byte of its method choice, closes.
  unoffered      chooses username/password authentication although the client offered only "none".
  no-method      answers that none of the offered methods is acceptable.
  auth-cut       chooses username/password, reads the client's request, sends one byte of the status, closes.
  auth-refused   chooses username/password and refuses the client's user name and password.
  reply-cut      takes the connect request and sends 6 of the 10 bytes of an IPv4 reply, then closes.
  refused        takes the connect request and answers with reply code 5 (connection refused).
  bad-address    takes the connect request and answers success with the address type 9.
  name-then-data takes the connect request, answers success with a bound host name and port, and sends HEX right
                 behind the reply in the same write; then waits for the client to close.
Connections are served one after the other, each by the scenario (a readiness probe that connects and closes only
ends early); the peer ends after 30 seconds without a connection. Its log (standard error) says what it read."""
import socket
import sys

port, scenario = int(sys.argv[1]), sys.argv[2]
after = bytes.fromhex(sys.argv[3]) if len(sys.argv) > 3 else b""
listener = socket.create_server(("127.0.0.1", port))
listener.settimeout(30)


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("client closed after %r" % data)
        data += chunk
    return data


def greeting():
    version, count = read_exact(2)
    methods = read_exact(count)
    print("GREETING %d %s" % (version, methods.hex()), file=sys.stderr, flush=True)
    return methods


def password_request():
    version, user_length = read_exact(2)
    user = read_exact(user_length)
    (password_length,) = read_exact(1)
    password = read_exact(password_length)
    print("AUTH %d %r %r" % (version, user, password), file=sys.stderr, flush=True)


def connect_request():
    version, command, reserved, kind = read_exact(4)
    if kind == 1:
        address = socket.inet_ntop(socket.AF_INET, read_exact(4))
    elif kind == 4:
        address = socket.inet_ntop(socket.AF_INET6, read_exact(16))
    else:
        address = read_exact(read_exact(1)[0]).decode()
    target_port = int.from_bytes(read_exact(2), "big")
    print("CONNECT %d %d %s %d" % (version, command, address, target_port), file=sys.stderr, flush=True)


ipv4_reply = bytes([5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90])


def serve():
    try:
        if scenario == "close":
            greeting()
        elif scenario == "half-choice":
            greeting()
            conn.sendall(b"\x05")
        elif scenario == "unoffered":
            greeting()
            conn.sendall(b"\x05\x02")
        elif scenario == "no-method":
            greeting()
            conn.sendall(b"\x05\xff")
        elif scenario in ("auth-cut", "auth-refused"):
            greeting()
            conn.sendall(b"\x05\x02")
            password_request()
            conn.sendall(b"\x01" if scenario == "auth-cut" else b"\x01\x01")
        else:
            greeting()
            conn.sendall(b"\x05\x00")
            connect_request()
            if scenario == "reply-cut":
                conn.sendall(ipv4_reply[:6])
            elif scenario == "refused":
                conn.sendall(bytes([5, 5, 0, 1, 0, 0, 0, 0, 0, 0]))
            elif scenario == "bad-address":
                conn.sendall(bytes([5, 0, 0, 9, 0, 0, 0, 0, 0, 0]))
            elif scenario == "name-then-data":
                name = b"proxy.example"
                conn.sendall(bytes([5, 0, 0, 3, len(name)]) + name + b"\x1f\x90" + after)
                conn.recv(1)
    except (OSError, EOFError) as e:
        print("PEER: %s" % e, file=sys.stderr, flush=True)


while True:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        break
    conn.settimeout(10)
    serve()
    conn.close()
listener.close()
