# An account server on loopback for the core's provider sign-in. Arguments: the file to write the port to, the file
# to record each request in (one JSON line: method, path, the query as urllib.parse reads it, headers, body), and
# the file of scripted answers: {path: [{"status": n, "json": value | "body": text, "delay": seconds}, ...]}, read
# at every request; the first answer of a path is used up while others follow it, the last one stays.
import http.server, json, os, sys, time, urllib.parse

port_file, record_file, script_file = sys.argv[1], sys.argv[2], sys.argv[3]

def next_answer(path):
    with open(script_file) as f:
        script = json.load(f)
    answers = script.get(path)
    if not answers:
        return {'status': 404, 'json': {'error': 'no such path'}}
    answer = answers[0]
    if len(answers) > 1:
        script[path] = answers[1:]
        with open(script_file + '.tmp', 'w') as f:
            json.dump(script, f)
        os.rename(script_file + '.tmp', script_file)
    return answer

class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length).decode('utf-8') if length else None
        url = urllib.parse.urlsplit(self.path)
        with open(record_file, 'a') as f:
            f.write(json.dumps({'method': self.command, 'path': url.path,
                                'query': urllib.parse.parse_qs(url.query, keep_blank_values=True),
                                'headers': {k.lower(): v for k, v in self.headers.items()}, 'body': body}) + '\n')
        answer = next_answer(url.path)
        time.sleep(answer.get('delay', 0))
        reply = (json.dumps(answer['json']) if 'json' in answer else answer.get('body', '')).encode()
        self.send_response(answer.get('status', 200))
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
