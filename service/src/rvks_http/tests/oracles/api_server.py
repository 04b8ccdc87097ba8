"""An HTTP(S) server on Python's http.server and ssl (code no one here wrote) that records what it is sent.

usage: api_server.py RECORD_FILE ANSWERS_JSON [--cert PEM --key PEM] [--files DIR] [--port N]
Prints "PORT <port>" once it listens on 127.0.0.1 (N, else a port the kernel chose). Each request (any method) is appended
to RECORD_FILE as one JSON line {method, path, headers: [[name, value]], body} (headers in the order received, body
as text), then answered with the next of ANSWERS_JSON's [{status, body}] (the last one repeats); with --files, a GET
whose path names a file below DIR gets that file (200) instead, and a path naming none 404; a path given with
--cut PATH gets the file's full length announced and only its first half sent before the connection closes; with
--redirect FROM=TO, a GET whose path begins with FROM is answered 302 with Location TO followed by the rest of the
path (TO may be a path or an absolute URL)."""
import argparse
import http.server
import json
import os
import ssl
import sys

parser = argparse.ArgumentParser()
parser.add_argument("record")
parser.add_argument("answers")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--files")
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--cut", action="append", default=[])
parser.add_argument("--redirect", action="append", default=[])
options = parser.parse_args()
answers = json.loads(options.answers)
served = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        with open(options.record, "a") as out:
            out.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": [[k, v] for k, v in self.headers.items()],
                                  "body": body.decode("utf-8", "replace")}) + "\n")
        for rule in options.redirect:
            source, target = rule.split("=", 1)
            if self.command == "GET" and self.path.startswith(source):
                self.send_response(302)
                self.send_header("Location", target + self.path[len(source):])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        if options.files and self.command in ("GET", "HEAD"):
            path = os.path.join(options.files, self.path.lstrip("/"))
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command == "GET":
                    if self.path in options.cut:
                        self.wfile.write(data[: len(data) // 2])
                        self.wfile.flush()
                        self.close_connection = True
                        return
                    self.wfile.write(data)
                return
            if self.command == "GET":
                self.send_error(404)
                return
        answer = answers[min(served[0], len(answers) - 1)]
        served[0] += 1
        data = answer["body"].encode()
        self.send_response(answer["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_HEAD = do_PUT = handle_any

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
if options.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
