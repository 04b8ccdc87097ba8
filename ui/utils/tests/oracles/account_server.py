#!/usr/bin/python3
"""An account server for the UI's account tests, on loopback: every endpoint the app uses, answered from state it
keeps, with per-endpoint error injection and a log of what it received.

  account_server.py PORT_FILE [--tls CERT KEY]

It writes its port to PORT_FILE once it listens. Test controls (never logged):
  POST /_test/state   the state (JSON object, replaces the default one; see DEFAULT_STATE)
  POST /_test/inject  {"path", "method"?, "status"?, "body"?, "delay"?, "times"?}: the next `times` (default 1; 0
                      for ever) requests to the path get this answer instead (a missing status or body: the real one,
                      after `delay` seconds)
  GET  /_test/log     the requests received: method, path, query pairs (urllib.parse), headers in order, the body
                      and, for JSON bodies, the top-level member order (json's object_pairs_hook)
  GET  /_test/log-clear  empties the log
"""
import gzip
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_STATE = {
    "accounts": {
        "ada": {"password": "lovelace", "second": None,
                "user": {"name": "ada", "display_name": "Ada L.", "avatar": "a.png", "email": "ada@example.org",
                         "status": 1, "is_admin": True}},
        "bob": {"password": "builder", "second": "email_check", "code": "246810",
                "user": {"name": "bob", "display_name": "", "avatar": "", "status": -1}},
        "cy": {"password": "pher", "second": "tfa_check", "code": "135791",
               "user": {"name": "cy", "display_name": "Cy", "avatar": ""}},
    },
    "tokens": {},
    "login_options": ["oidc/google", "password"],
    "users": [],
    "peers": [],
    "device_groups": [],
    "ab_settings": {"max_peer_one_ab": 0},
    "personal_guid": "personal-guid-1",
    "shared_profiles": [],
    "books": {},
    "legacy": None,  # {"data": text, "licensed_devices": n}; personal_guid null or 404 puts the server in legacy mode
    "legacy_404": False,
}

lock = threading.Lock()
state = json.loads(json.dumps(DEFAULT_STATE))
injections = []
received = []
token_counter = [0]


def page(items, query):
    current = int(query.get("current", ["1"])[0])
    size = int(query.get("pageSize", ["100"])[0])
    return {"total": len(items), "data": items[(current - 1) * size:current * size]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # One write per answer, sent at once: on a kept-alive connection a head and body written apart would wait for
    # the client's delayed acknowledgement.
    disable_nagle_algorithm = True
    wbufsize = 1 << 16

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def json_answer(self, value, status=200):
        self.answer(status, json.dumps(value), {"Content-Type": "application/json"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def handle_any(self, method):
        global state
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        text = raw.decode("utf-8", "replace")
        if path.startswith("/_test/"):
            with lock:
                if path == "/_test/state":
                    state = json.loads(json.dumps(DEFAULT_STATE))
                    state.update(json.loads(text))
                    return self.json_answer({})
                if path == "/_test/inject":
                    injections.append(json.loads(text))
                    return self.json_answer({})
                if path == "/_test/log":
                    return self.json_answer(received)
                if path == "/_test/log-clear":
                    received.clear()
                    return self.json_answer({})
            return self.answer(404)
        order = []

        def hook(pairs):
            order[:] = [name for name, _ in pairs]
            return dict(pairs)

        try:
            body_json = json.loads(text, object_pairs_hook=hook) if text else None
        except ValueError:
            body_json = None
        entry = {"method": method, "path": path, "raw_path": parts.path, "query": urllib.parse.parse_qsl(
            parts.query, keep_blank_values=True), "headers": [[k, v] for k, v in self.headers.items()],
            "body": text, "json": body_json, "order": order if isinstance(body_json, dict) else None}
        with lock:
            received.append(entry)
            injection = None
            for candidate in injections:
                if candidate["path"] == path and candidate.get("method", method) == method:
                    injection = candidate
                    break
            if injection is not None:
                times = injection.get("times", 1)
                if times == 1:
                    injections.remove(injection)
                elif times > 1:
                    injection["times"] = times - 1
        if injection is not None:
            if injection.get("delay"):
                time.sleep(injection["delay"])
            if "status" in injection or "body" in injection:
                return self.answer(injection.get("status", 200), injection.get("body", ""),
                                   injection.get("headers"))
        with lock:
            self.serve(method, path, urllib.parse.parse_qs(parts.query, keep_blank_values=True), body_json, text)

    def user_of_token(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Bearer "):
            return None
        return state["tokens"].get(value[7:])

    def serve(self, method, path, query, body, text):
        if path == "/api/login" and method == "POST":
            return self.login(body or {})
        if path == "/api/login-options" and method == "GET":
            return self.json_answer(state["login_options"])
        user = self.user_of_token()
        if user is None:
            return self.json_answer({"error": "Unauthorized"}, 401)
        account = state["accounts"][user]
        if path == "/api/currentUser" and method == "POST":
            return self.json_answer(account["user"])
        if path == "/api/logout" and method == "POST":
            token = self.headers["Authorization"][7:]
            state["tokens"].pop(token, None)
            return self.answer(200)
        if path == "/api/users" and method == "GET":
            return self.json_answer(page(state["users"], query))
        if path == "/api/peers" and method == "GET":
            return self.json_answer(page(state["peers"], query))
        if path == "/api/device-group/accessible" and method == "GET":
            return self.json_answer(page(state["device_groups"], query))
        if path == "/api/ab/settings" and method == "POST":
            return self.json_answer(state["ab_settings"])
        if path == "/api/ab/personal" and method == "POST":
            if state["legacy_404"]:
                return self.answer(404, "not found")
            return self.json_answer({"guid": state["personal_guid"]})
        if path == "/api/ab/shared/profiles" and method == "POST":
            return self.json_answer(page(state["shared_profiles"], query))
        if path == "/api/ab/peers" and method == "POST":
            book = state["books"].get(query.get("ab", [""])[0])
            if book is None:
                return self.json_answer({"error": "no such address book"})
            return self.json_answer(page(book["peers"], query))
        if path.startswith("/api/ab/tags/") and method == "POST":
            book = state["books"].get(urllib.parse.unquote(path[len("/api/ab/tags/"):]))
            return self.json_answer(book["tags"]) if book is not None else self.json_answer({"error": "no book"})
        if path.startswith("/api/ab/peer/add/") and method == "POST":
            book = state["books"][urllib.parse.unquote(path[len("/api/ab/peer/add/"):])]
            book["peers"].append(body)
            return self.answer(200)
        if path.startswith("/api/ab/peer/update/") and method == "PUT":
            book = state["books"][urllib.parse.unquote(path[len("/api/ab/peer/update/"):])]
            for peer in book["peers"]:
                if peer["id"] == body["id"]:
                    peer.update(body)
            return self.answer(200)
        if path.startswith("/api/ab/peer/") and method == "DELETE":
            book = state["books"][urllib.parse.unquote(path[len("/api/ab/peer/"):])]
            book["peers"] = [p for p in book["peers"] if p["id"] not in body]
            return self.answer(200)
        if path.startswith("/api/ab/tag/add/") and method == "POST":
            state["books"][urllib.parse.unquote(path[len("/api/ab/tag/add/"):])]["tags"].append(body)
            return self.answer(200)
        if path.startswith("/api/ab/tag/rename/") and method == "PUT":
            book = state["books"][urllib.parse.unquote(path[len("/api/ab/tag/rename/"):])]
            for tag in book["tags"]:
                if tag["name"] == body["old"]:
                    tag["name"] = body["new"]
            for peer in book["peers"]:
                peer["tags"] = [body["new"] if t == body["old"] else t for t in peer.get("tags", [])]
            return self.answer(200)
        if path.startswith("/api/ab/tag/update/") and method == "PUT":
            book = state["books"][urllib.parse.unquote(path[len("/api/ab/tag/update/"):])]
            for tag in book["tags"]:
                if tag["name"] == body["name"]:
                    tag["color"] = body["color"]
            return self.answer(200)
        if path.startswith("/api/ab/tag/") and method == "DELETE":
            book = state["books"][urllib.parse.unquote(path[len("/api/ab/tag/"):])]
            book["tags"] = [t for t in book["tags"] if t["name"] not in body]
            return self.answer(200)
        if path == "/api/ab" and method == "GET":
            legacy = state["legacy"]
            payload = b"null" if legacy is None else json.dumps(legacy).encode()
            if "gzip" in (self.headers.get("Accept-Encoding") or ""):
                return self.answer(200, gzip.compress(payload),
                                   {"Content-Type": "application/json", "Content-Encoding": "gzip"})
            return self.answer(200, payload, {"Content-Type": "application/json"})
        if path == "/api/ab" and method == "POST":
            state["legacy"] = {"data": body["data"], "licensed_devices": (state["legacy"] or {}).get(
                "licensed_devices", 0)}
            return self.answer(200)
        return self.answer(404, "not found")

    def login(self, body):
        account = state["accounts"].get(body.get("username"))
        if body.get("type") == "email_code":
            pending = state.setdefault("pending", {}).get(body.get("secret") or "")
            if pending is None:
                return self.json_answer({"error": "Invalid secret"})
            account = state["accounts"][pending]
            if body.get("verificationCode", body.get("tfaCode")) != account["code"]:
                return self.json_answer({"error": "Wrong code"})
            return self.grant(pending)
        if account is None or account["password"] != body.get("password"):
            return self.json_answer({"error": "Wrong user name or password"})
        if account["second"]:
            secret = "secret-" + body["username"]
            state.setdefault("pending", {})[secret] = body["username"]
            return self.json_answer({"type": "email_check", "tfa_type": account["second"], "secret": secret})
        return self.grant(body["username"])

    def grant(self, name):
        token_counter[0] += 1
        token = "token-%d-%s" % (token_counter[0], name)
        state["tokens"][token] = name
        return self.json_answer({"access_token": token, "type": "access_token", "user": state["accounts"][name]["user"]})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 3 and sys.argv[2] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
