# An account server on loopback for the audit-note update: it writes the port it listens on to the file named by its
# first argument, records each request (method, path, lower-cased headers, the body parsed as JSON by Python) as a
# JSON line in the file named by its second argument and answers 200; given a third argument other than "-", it answers
# only once a file of that name exists (the test decides when a slow server answers). A fourth argument picks a
# failing answer: "close" closes the connection without a word, "short" promises 100 bytes of body and closes after 7,
# "500" answers status 500 with the body "down".
import http.server, json, os, sys, time

port_file, record_file = sys.argv[1], sys.argv[2]
release_file = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] != '-' else None
answer_kind = sys.argv[4] if len(sys.argv) > 4 else 'ok'

class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        raw = self.rfile.read(length) if length else b''
        try:
            body = json.loads(raw.decode('utf-8')) if raw else None
        except ValueError as e:
            body = {'unreadable': str(e)}
        with open(record_file, 'a') as f:
            f.write(json.dumps({'method': self.command, 'path': self.path,
                                'headers': {k.lower(): v for k, v in self.headers.items()}, 'body': body}) + '\n')
        while release_file and not os.path.exists(release_file):
            time.sleep(0.02)
        self.close_connection = True
        if answer_kind == 'close':
            return
        if answer_kind == '500':
            self.send_response(500)
            self.send_header('Content-Length', '4')
            self.end_headers()
            self.wfile.write(b'down')
            return
        self.send_response(200)
        self.send_header('Content-Length', '100' if answer_kind == 'short' else '0')
        self.end_headers()
        if answer_kind == 'short':
            self.wfile.write(b'partial')
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *args):
        pass

server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
