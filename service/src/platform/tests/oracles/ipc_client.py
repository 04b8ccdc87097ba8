"""An IPC client written independently of our IPC code, for the daemon's tests.

usage: ipc_client.py SOCKET STEP...
Steps, run in order on one connection, each printing one JSON line:
  get              sends {"t":"SyncConfig","c":null}, prints the answer
  push KEY VALUE   reads the pair, sets option KEY to VALUE in the second record, sends it back, prints the answer
  send JSON        sends the JSON text as one frame, prints the answer (or {"closed": true})
  tell JSON        sends the JSON text as one frame and expects no answer (prints {"sent": true})
  raw HEX          sends the bytes as one frame (not a message), prints the answer (or {"closed": true})
  announce N       sends only the 4-byte header of a frame of N bytes, prints the answer, {"closed": true}, or
                   {"waiting": true} when the server neither answers nor closes within 3 seconds
  connect          only connects (prints {"connected": true})
  bytes HEX        sends the bytes as they are, unframed (a piece of a frame), prints {"sent": true}
  shut             shuts the sending half, then prints every answer still coming and {"closed": true}
  flood N          sends configuration requests without reading an answer, up to N or until the socket takes no
                   more, waits a moment for the server to fill its side, prints {"flooded": true}
  hold S           prints {"held": true}, then keeps the connection open for S seconds (ended sooner by the test)
Frames: a 1-4 byte little-endian header whose low two bits plus one give its length and whose value shifted right
by two gives the payload length."""
import json
import socket
import sys
import time


def frame(payload):
    n = len(payload)
    for size, tag, limit in ((1, 0, 0x3F), (2, 1, 0x3FFF), (3, 2, 0x3FFFFF), (4, 3, 0x3FFFFFFF)):
        if n <= limit:
            return ((n << 2) | tag).to_bytes(size, "little") + payload
    raise ValueError("too long")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        try:
            chunk = conn.recv(n - len(data))
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_message(conn):
    first = read_exact(conn, 1)
    if first is None:
        return {"closed": True}
    size = (first[0] & 3) + 1
    rest = read_exact(conn, size - 1) if size > 1 else b""
    if rest is None:
        return {"closed": True}
    length = int.from_bytes(first + rest, "little") >> 2
    payload = read_exact(conn, length)
    if payload is None:
        return {"closed": True}
    return json.loads(payload.decode("utf-8"))


def send(conn, payload):
    try:
        conn.sendall(frame(payload))
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.settimeout(10)
conn.connect(sys.argv[1])
args = sys.argv[2:]
while args:
    step = args.pop(0)
    if step == "connect":
        print(json.dumps({"connected": True}))
    elif step == "get":
        ok = send(conn, b'{"t":"SyncConfig","c":null}')
        print(json.dumps(read_message(conn) if ok else {"closed": True}))
    elif step == "push":
        key, value = args.pop(0), args.pop(0)
        send(conn, b'{"t":"SyncConfig","c":null}')
        pair = read_message(conn)["c"]
        pair[1]["options"][key] = value
        ok = send(conn, json.dumps({"t": "SyncConfig", "c": pair}, separators=(",", ":")).encode("utf-8"))
        print(json.dumps(read_message(conn) if ok else {"closed": True}))
    elif step == "send":
        ok = send(conn, args.pop(0).encode("utf-8"))
        print(json.dumps(read_message(conn) if ok else {"closed": True}))
    elif step == "tell":
        print(json.dumps({"sent": send(conn, args.pop(0).encode("utf-8"))}))
    elif step == "announce":
        conn.sendall(((int(args.pop(0)) << 2) | 3).to_bytes(4, "little"))
        conn.settimeout(3)
        try:
            print(json.dumps(read_message(conn)))
        except socket.timeout:
            print(json.dumps({"waiting": True}))
        conn.settimeout(10)
    elif step == "raw":
        ok = send(conn, bytes.fromhex(args.pop(0)))
        print(json.dumps(read_message(conn) if ok else {"closed": True}))
    elif step == "bytes":
        conn.sendall(bytes.fromhex(args.pop(0)))
        print(json.dumps({"sent": True}))
    elif step == "shut":
        conn.shutdown(socket.SHUT_WR)
        while True:
            message = read_message(conn)
            print(json.dumps(message))
            if message == {"closed": True}:
                break
    elif step == "flood":
        request = frame(b'{"t":"SyncConfig","c":null}')
        conn.setblocking(False)
        try:
            for _ in range(int(args.pop(0))):
                conn.send(request)
        except BlockingIOError:
            pass
        time.sleep(0.3)
        conn.settimeout(10)
        print(json.dumps({"flooded": True}))
    elif step == "hold":
        seconds = float(args.pop(0))
        print(json.dumps({"held": True}))
        sys.stdout.flush()
        time.sleep(seconds)
    sys.stdout.flush()
