"""A loopback HTTP server for the client's tests (Python's http.server). Prints its kernel-chosen port, then serves
until it is ended or for at most four minutes.

  /echo            the request as JSON: method, path, header pairs as received, body
  /redirect/N      302 to /redirect/N-1 (a relative Location); /redirect/0 answers "arrived"
  /status/CODE     that status with the body "status CODE"
  /big/N           N bytes of "x"
  /late            answers after 20 seconds
  /stall           the head and 3 bytes of a 10-byte body, then nothing for 20 seconds
"""
import http.server
import json
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = self.path.split("/")
        if self.path.startswith("/echo"):
            seen = {"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                    "body": body.decode("utf-8", "replace")}
            self.answer(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
        elif self.path.startswith("/redirect/"):
            n = int(parts[2])
            if n == 0:
                self.answer(200, b"arrived")
            else:
                self.answer(302, b"moved on", [("Location", "/redirect/%d" % (n - 1))])
        elif self.path.startswith("/status/"):
            code = int(parts[2])
            self.answer(code, ("status %d" % code).encode())
        elif self.path.startswith("/big/"):
            self.answer(200, b"x" * int(parts[2]))
        elif self.path == "/late":
            time.sleep(20)
            self.answer(200, b"late")
        elif self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"abc")
            self.wfile.flush()
            time.sleep(20)
        else:
            self.answer(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
time.sleep(240)
sys.exit(0)
