#!/usr/bin/python3
"""tarnwick-core with an http peer URL, from outside: the requests that Python's http.server receives from the
running program carry the user agent "tarnwick/" and the version text the program prints for --version, and the
network name it runs with (the default one included); peer list servers that fail the exchange are reported as
failed attempts and asked again, while the program keeps its descriptors. Everything stays on loopback."""
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

NODE = sys.argv.pop(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}


class PeerListServer:
    """Answers every GET with 404 and keeps the headers of each request, in arrival order."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with outer.lock:
                    outer.requests.append({"path": self.path, "headers": dict(self.headers.items())})
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def first_request(self, path, deadline):
        while time.monotonic() < deadline:
            with self.lock:
                for r in self.requests:
                    if r["path"] == path:
                        return r
            time.sleep(0.05)
        return None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class MisbehavingServer:
    """A peer list server of raw sockets: each path fails the exchange its own way once the request has arrived.
    Records the arrival time of each request by path."""

    ANSWERS = {
        "/close": b"",  # takes the request and closes without a byte
        "/short": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ntcp://127.0.0.1:1\n",  # lies about its length
        "/garbage": b"SSH-2.0-OpenSSH_9.2\r\n",  # no HTTP at all
        "/huge": b"HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + b"tcp://127.0.0.1:1\n" * 110376,
    }

    def __init__(self):
        self.requests = {}
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            path = data.split(b" ")[1].decode()
            with self.lock:
                self.requests.setdefault(path, []).append(time.monotonic())
            try:
                conn.sendall(self.ANSWERS.get(path, b""))
            except OSError:
                pass  # the client gave up on a body it would not take

    def count(self, path):
        with self.lock:
            return len(self.requests.get(path, []))

    def close(self):
        self.sock.close()


def open_descriptors(pid):
    """The fewest descriptors open over a second: up to one exchange per peer list is in flight at any moment, and
    its socket is no leak."""
    fewest = None
    for _ in range(20):
        n = len(os.listdir("/proc/%d/fd" % pid))
        fewest = n if fewest is None else min(fewest, n)
        time.sleep(0.05)
    return fewest


def node_version():
    p = subprocess.run([NODE, "--version"], capture_output=True, text=True, env=clean_env(), timeout=60)
    assert p.returncode == 0 and p.stdout.startswith("tarnwick-core "), (p.returncode, p.stdout, p.stderr)
    return p.stdout[len("tarnwick-core "):].rstrip("\n")


class HttpPeerUrlRequests(unittest.TestCase):
    def test_user_agent_and_network_name_of_the_running_program(self):
        version = node_version()
        cases = [
            (["--network-name", "ua-net"], "ua-net"),
            ([], "default"),
        ]
        server = PeerListServer()
        try:
            for extra, name in cases:
                path = "/peers-" + name
                with tempfile.TemporaryDirectory() as d:
                    proc = subprocess.Popen(
                        [NODE, "--no-tun", "--no-listener", "-p", "http://127.0.0.1:%d%s" % (server.port, path),
                         "--rpc-portal", "127.0.0.1:%d" % free_port(), "--console-log-level", "off", *extra],
                        cwd=d, env=clean_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    try:
                        request = server.first_request(path, time.monotonic() + 30)
                    finally:
                        proc.kill()
                        _, err = proc.communicate(timeout=30)
                self.assertIsNotNone(request, "no request for %s reached the server; node said:\n%s" % (path, err))
                self.assertEqual(request["headers"].get("User-Agent"), "tarnwick/" + version, request)
                self.assertEqual(request["headers"].get("X-Network-Name"), name, request)
        finally:
            server.close()



class FailingPeerListServers(unittest.TestCase):
    def test_each_failed_exchange_is_a_failed_attempt_asked_again(self):
        server = MisbehavingServer()
        refused = free_port()  # nothing listens there
        cases = {
            "/close": "sending http request failed. url: http://127.0.0.1:%d/close" % server.port,
            "/short": "sending http request failed. url: http://127.0.0.1:%d/short" % server.port,
            "/garbage": "sending http request failed. url: http://127.0.0.1:%d/garbage" % server.port,
            "/huge": "response body too large",
        }
        urls = ["http://127.0.0.1:%d%s" % (server.port, path) for path in cases]
        urls.append("http://127.0.0.1:%d/refused" % refused)
        args = [NODE, "--no-tun", "--no-listener", "--rpc-portal", "127.0.0.1:%d" % free_port(),
                "--console-log-level", "warn"]
        for url in urls:
            args += ["-p", url]
        try:
            with tempfile.TemporaryDirectory() as d:
                proc = subprocess.Popen(args, cwd=d, env=clean_env(), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
                try:
                    def wait_for(n):
                        deadline = time.monotonic() + 60
                        while time.monotonic() < deadline and proc.poll() is None:
                            if all(server.count(p) >= n for p in cases):
                                return True
                            time.sleep(0.05)
                        return False

                    # Every path is asked again after its failure, and the descriptors of the failed exchanges
                    # are given back: as many are open after the sixth round as after the third.
                    self.assertTrue(wait_for(3), {p: server.count(p) for p in cases})
                    early = open_descriptors(proc.pid)
                    self.assertTrue(wait_for(6), {p: server.count(p) for p in cases})
                    late = open_descriptors(proc.pid)
                    self.assertLessEqual(late, early + 2, (early, late))
                    self.assertIsNone(proc.poll(), "the program ended")
                finally:
                    proc.kill()
                    _, err = proc.communicate(timeout=30)
        finally:
            server.close()
        results = [line for line in err.split("\n20") if "reconn_tasks done, reconn result: " in line]
        for path, cause in cases.items():
            url = "http://127.0.0.1:%d%s" % (server.port, path)
            mine = [r for r in results if cause in r and (path == "/huge" or url in r)]
            self.assertGreaterEqual(len(mine), 3, (path, err[-4000:]))
            for r in mine:
                self.assertIn("Some(Err(", r)
                self.assertIn("get redirected url failed", r)
        # A server that takes no connection at all fails its attempts the same way.
        refused_url = "http://127.0.0.1:%d/refused" % refused
        self.assertGreaterEqual(
            len([r for r in results if "sending http request failed. url: " + refused_url in r]), 3, err[-4000:])
        self.assertNotIn("reconnect succ", err)


if __name__ == "__main__":
    unittest.main()
