"""A DNS-over-HTTPS resolver in the JSON form, over Python's ssl: it asks dnsmasq (through dnspython) and renders
the answer. The first path segment picks a crafted body instead: tc, status2, answers33, body16384, body16385, slow
(1.5 s before answering), redirect. Every request line is appended to the log file.

usage: doh_shim.py PORT_FILE LOG_FILE CERT KEY DNS_PORT
"""
import http.server
import json
import ssl
import sys
import time

import dns.message
import dns.query
import dns.rdatatype

port_file, log_file, cert, key, dns_port = sys.argv[1:6]


def rendered(name):
    query = dns.message.make_query(name, dns.rdatatype.A)
    reply = dns.query.udp(query, "127.0.0.1", port=int(dns_port), timeout=2)
    answer = []
    for rrset in reply.answer:
        for rr in rrset:
            answer.append({"name": rrset.name.to_text(), "type": int(rrset.rdtype), "TTL": rrset.ttl,
                           "data": rr.to_text()})
    return {"Status": reply.rcode(), "TC": bool(reply.flags & dns.flags.TC), "RD": True, "RA": True,
            "Question": {"name": name, "type": 1}, "Answer": answer}


def padded(doc, size):
    text = json.dumps(doc)
    return (text + " " * (size - len(text))).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_file, "a") as log:
            log.write(self.path + "\n")
        mode, _, rest = self.path.lstrip("/").partition("/")
        if not rest.startswith("resolve?"):
            mode, rest = "", self.path.lstrip("/")
        name = rest.split("name=", 1)[1].split("&", 1)[0]
        doc = rendered(name)
        body = None
        if mode == "tc":
            doc["TC"] = True
        elif mode == "status2":
            doc["Status"] = 2
        elif mode == "answers33":
            doc["Answer"] = (doc["Answer"] * 33)[:33]
        elif mode == "body16384":
            body = padded(doc, 16384)
        elif mode == "body16385":
            body = padded(doc, 16385)
        elif mode == "slow":
            time.sleep(1.5)
        elif mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/resolve?" + rest.split("?", 1)[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if body is None:
            body = json.dumps(doc).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
