# The answers an HTTP connector meets, from Python's own http.server: redirects to peer URLs, bodies listing
# them, errors. Usage: peer_url_server.py PORT REQUEST_LOG [CERT KEY] (with CERT and KEY it speaks https).
# Every request's path and headers go to REQUEST_LOG as one JSON line. P1/P2 in a path are the test's ports.
import http.server
import json
import ssl
import sys
import time
from urllib.parse import urlparse, parse_qs

port = int(sys.argv[1])
log_path = sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", location=None):
        self.send_response(status)
        if location is not None:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        url = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        p1, p2 = q.get("p1", "1"), q.get("p2", "2")
        route = url.path
        if route == "/tcp":
            self.answer(302, location="tcp://127.0.0.1:%s" % p1)
        elif route == "/query":
            self.answer(302, location="http://127.0.0.1/peers?a=tcp%%3A%%2F%%2F127.0.0.1%%3A%s&b=tcp://127.0.0.2:%s" % (p1, p2))
        elif route == "/v6":
            self.answer(302, location="tcp://[::1]:4003")
        elif route in ("/303", "/308"):
            self.answer(int(route[1:]), location="tcp://127.0.0.1:%s" % p1)
        elif route == "/refused-line":
            # Two lines that parse as URLs; the factory builds no connector for the second one.
            self.answer(200, ("tcp://127.0.0.1:%s\nquic://127.0.0.1:1\n" % p1).encode())
        elif route == "/nested":
            self.answer(307, location="http://tcp://127.0.0.1:%s" % p1)
        elif route == "/plain-target":
            self.answer(301, location="http://127.0.0.1/")
        elif route == "/relative":
            self.answer(302, location="/peers")
        elif route == "/no-location":
            self.answer(302)
        elif route == "/unix":
            self.answer(302, location="unix:///tmp/peer.sock")
        elif route == "/body":
            self.answer(200, ("\n  tcp://127.0.0.1:%s \r\n\nnot a url\n" % p1).encode())
        elif route == "/empty":
            self.answer(200)
        elif route == "/big":
            self.answer(200, b"tcp://127.0.0.1:%s\n" % p1.encode() + b"#" * (1 << 20))
        elif route == "/loop":
            # A redirect whose query names this same resource again: an endless chain of indirections.
            self.answer(302, location="http://127.0.0.1/next?u=http%%3A%%2F%%2F127.0.0.1%%3A%d%%2Floop" % port)
        elif route == "/silent":
            # Takes the request and keeps quiet far longer than any limit of the test.
            time.sleep(60)
        elif route == "/500":
            self.answer(500, b"broken")
        else:
            self.answer(404, b"gone")


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
