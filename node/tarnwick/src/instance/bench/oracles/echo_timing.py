"""Round trips through a TCP path to an echo server, timed with the monotonic clock.

echo_timing.py server HOST PORT_FILE       serve echoes (a thread per connection); the bound port goes to PORT_FILE
echo_timing.py rr HOST PORT COUNT          one connection, COUNT exchanges of 64 bytes; prints the median in us
echo_timing.py connect HOST PORT COUNT     COUNT fresh connections, each: connect, 64 bytes there and back, close;
                                           prints the median in us
"""
import os
import socket
import statistics
import sys
import threading
import time


def exchange(s, payload):
    s.sendall(payload)
    got = b""
    while len(got) < len(payload):
        chunk = s.recv(len(payload) - len(got))
        if not chunk:
            raise SystemExit("closed after %d bytes" % len(got))
        got += chunk
    if got != payload:
        raise SystemExit("echo differs")


def serve(host, port_file):
    listener = socket.socket(socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(512)

    def echo(conn):
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=echo, args=(conn,), daemon=True).start()


def main():
    mode = sys.argv[1]
    if mode == "server":
        serve(sys.argv[2], sys.argv[3])
        return
    host, port, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    payload = os.urandom(64)
    times = []
    if mode == "rr":
        s = socket.create_connection((host, port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        exchange(s, payload)  # the path is set up before the timing starts
        for _ in range(count):
            t = time.monotonic_ns()
            exchange(s, payload)
            times.append(time.monotonic_ns() - t)
        s.close()
    elif mode == "connect":
        for _ in range(count):
            t = time.monotonic_ns()
            s = socket.create_connection((host, port), timeout=30)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            exchange(s, payload)
            s.close()
            times.append(time.monotonic_ns() - t)
    else:
        raise SystemExit("unknown mode " + mode)
    print("%.1f" % (statistics.median(times) / 1000))


main()
