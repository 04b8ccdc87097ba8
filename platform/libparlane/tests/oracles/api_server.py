# A small account server on loopback for the core's HTTP requests: it writes the port it listens on to the file
# named by its first argument, answers every request with a JSON object, and records each request (method, path,
# headers, body) as a JSON line in the file named by its second argument.
import http.server, json, sys

port_file, record_file = sys.argv[1], sys.argv[2]

class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length).decode('utf-8') if length else None
        with open(record_file, 'a') as f:
            f.write(json.dumps({'method': self.command, 'path': self.path,
                                'headers': {k.lower(): v for k, v in self.headers.items()}, 'body': body}) + '\n')
        status = 404 if self.path.startswith('/api/missing') else 200
        reply = json.dumps({'path': self.path, 'ok': status == 200}).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('X-Api-Server', 'test')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *args):
        pass

server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
