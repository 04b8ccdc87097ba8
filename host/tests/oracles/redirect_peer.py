"""An update host of Python's http.server over TLS whose redirects carry bodies, as some servers' do, and whose
bodies can stop or break off: redirect_peer.py PORT CERT KEY ROOT

Serves the files below ROOT on 127.0.0.1:PORT. Every path that ends in "-bulky.dmg" answers 302 with a body of
BULKY bytes of "r": "/x/NAME-bulky.dmg" points at "/x/NAME.dmg" on the same host, "/x/NAME-away-bulky.dmg" at
the same file on another host. Paths that end in "-endless.dmg" redirect in the same way with a body of no
length that goes on: STEP bytes of "r" every PAUSE seconds, until the client goes or LASTS seconds have passed.
A path that ends in "-silent.dmg" or "-cut.dmg" answers 200 announcing ANNOUNCED bytes and sends SENT of them;
then "-silent" sends nothing more and keeps the connection open, "-cut" closes it. Ends when it is terminated."""
import http.server
import os
import ssl
import sys
import time

BULKY = 4_000_000
ANNOUNCED = 1_000_000
SENT = 1_000
STEP = 64 * 1024
PAUSE = 0.02
LASTS = 20

port, certificate, key, root = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        if self.path.endswith("-silent.dmg") or self.path.endswith("-cut.dmg"):
            return self.partial(silent=self.path.endswith("-silent.dmg"))
        endless = self.path.endswith("-endless.dmg")
        if not endless and not self.path.endswith("-bulky.dmg"):
            return super().do_GET()
        target = self.path[: -len("-endless.dmg" if endless else "-bulky.dmg")]
        if target.endswith("-away"):
            location = "https://mirror.velmora.test" + target[: -len("-away")] + ".dmg"
        else:
            location = target + ".dmg"
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Type", "application/octet-stream")
        if endless:
            return self.endless()
        self.send_header("Content-Length", str(BULKY))
        self.end_headers()
        self.wfile.write(b"r" * BULKY)

    def endless(self):
        # No length: the body ends only when the connection does.
        self.end_headers()
        self.close_connection = True
        until = time.monotonic() + LASTS
        try:
            while time.monotonic() < until:
                self.wfile.write(b"r" * STEP)
                self.wfile.flush()
                time.sleep(PAUSE)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def partial(self, silent):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(ANNOUNCED))
        self.end_headers()
        self.wfile.write(b"p" * SENT)
        self.wfile.flush()
        if silent:
            time.sleep(120)
        self.close_connection = True

    def log_message(self, *args):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
os.write(1, b"ready\n")
server.serve_forever()
