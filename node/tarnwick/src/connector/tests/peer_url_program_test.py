#!/usr/bin/python3
"""tarnwick-core with an http peer URL, from outside: the requests that Python's http.server receives from the
running program carry the user agent "tarnwick/" and the version text the program prints for --version, and the
network name it runs with (the default one included). Everything stays on loopback."""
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


if __name__ == "__main__":
    unittest.main()
