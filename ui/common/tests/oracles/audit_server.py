# An account server on loopback for the audit-note update: it writes the port it listens on to the file named by its
# first argument, records each request (method, path, lower-cased headers, the body parsed as JSON by Python) as a
# JSON line in the file named by its second argument and answers 200; given a third argument, it answers only once a
# file of that name exists (the test decides when a slow server answers).
import http.server, json, os, sys, time

port_file, record_file = sys.argv[1], sys.argv[2]
release_file = sys.argv[3] if len(sys.argv) > 3 else None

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
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *args):
        pass

server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
