"""A WebSocket server for one client, on python3-websockets (code no one here wrote), following a scenario.

usage: websocket_server.py SCENARIO [--cert PEM --key PEM] [--session-key HEX] [--raw HEX]

Prints "PORT <port>" when it listens on 127.0.0.1, then lines for the test:
  head       "HEAD <json>": the request's path and its header fields in order, as they arrived; then closes.
  status-N   answers the upgrade with status N (301 with a Location field, or any other).
  transport  with --session-key K (version 0 sealing, PyNaCl SecretBox with counter nonces):
               1. sends the text "before"; pings the client and waits for its pong; sends the binary message
                  01 02 03 in three fragments;
               2. receives one plain binary message: "PLAIN <hex>";
               3. receives sealed messages until one opens to "end": "SEALED <hex>" and "OPENED <hex>" each;
               4. sends the text "after", the binary messages 07 and the empty one, then "reply" sealed;
               5. pings, then closes with code 1000.
  echo       sends every binary message back as it came, until the client closes the connection.
  oversize   sends one binary message of 16 MiB + 1 byte (one more than a message may hold), in 1 MiB fragments;
             then "CLIENT-CLOSE <code>": the code of the close frame the client answered with.
  going-away closes with code 1001 and the reason "bye"; then "CLIENT-CLOSE <code>" likewise.
  stalled    stops reading once the upgrade is done ("STALLED"), so the client's sends fill the connection, and
             holds the connection open until the server is ended.
  dropped    stops reading once the upgrade is done ("STALLED"), then after half a second drops the TCP connection
             with the client's bytes unread, so the client's side is reset.
  paused     stops reading once the upgrade is done ("STALLED"), reads on after a second and a half, and tells of
             every message received ("GOT <length> <first byte>", the first byte -1 for an empty message) until the
             connection ends ("ENDED <close code or -1>").
  raw        with --raw BYTES: writes those bytes on the connection itself, past the library (frames a server must
             not send); then "CLIENT-CLOSE <code> <reason>" from the close frame the client answered with.
  huge-frame writes the header of one final binary frame announcing 16 MiB, then 100 bytes of it, then drops the
             TCP connection without a close frame.
Failures go to standard error as "SERVER FAILED: ..."."""
import argparse
import asyncio
import http
import json
import ssl
import sys

import nacl.secret
import websockets.exceptions
import websockets.server

parser = argparse.ArgumentParser()
parser.add_argument("scenario")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--session-key")
parser.add_argument("--raw")
options = parser.parse_args()
done = asyncio.Event()


def nonce(counter):
    return counter.to_bytes(8, "little") + bytes(16)


async def process_request(path, headers):
    if options.scenario == "head":
        print("HEAD " + json.dumps({"path": path, "headers": list(headers.raw_items())}), flush=True)
    if options.scenario.startswith("status-"):
        status = http.HTTPStatus(int(options.scenario[7:]))
        fields = [("Location", "ws://elsewhere.example/")] if 300 <= status < 400 else []
        done.set()
        return status, fields, b""
    return None


async def transport(socket):
    box = nacl.secret.SecretBox(bytes.fromhex(options.session_key))
    await socket.send("before")
    pong = await socket.ping()
    await asyncio.wait_for(pong, 10)
    await socket.send([b"\x01", b"\x02", b"\x03"])
    plain = await socket.recv()
    assert isinstance(plain, bytes), plain
    print("PLAIN " + plain.hex(), flush=True)
    received = 0
    while True:
        sealed = await socket.recv()
        assert isinstance(sealed, bytes), sealed
        received += 1
        opened = box.decrypt(sealed, nonce(received))
        print("SEALED " + sealed.hex(), flush=True)
        print("OPENED " + opened.hex(), flush=True)
        if opened == b"end":
            break
    await socket.send("after")
    await socket.send(b"\x07")
    await socket.send(b"")
    await socket.send(box.encrypt(b"reply", nonce(1)).ciphertext)
    await socket.ping()
    await socket.close(1000)


async def echo(socket):
    while True:
        try:
            message = await socket.recv()
        except websockets.exceptions.ConnectionClosed:
            return
        assert isinstance(message, bytes), message
        await socket.send(message)


async def oversize(socket):
    fragment = bytes(1 << 20)
    try:
        await socket.send([fragment] * 16 + [b"\x00"])
    except websockets.exceptions.ConnectionClosed:
        pass  # the client may fail the connection before the last fragment is out
    await socket.wait_closed()
    print("CLIENT-CLOSE %d" % socket.close_rcvd.code, flush=True)


async def going_away(socket):
    await socket.close(1001, "bye")
    print("CLIENT-CLOSE %d" % socket.close_rcvd.code, flush=True)


async def huge_frame(socket):
    # Written on the transport itself: the library would send the whole announced payload.
    socket.transport.write(bytes([0x82, 127]) + (16 << 20).to_bytes(8, "big") + bytes(100))
    await asyncio.sleep(0.2)
    socket.transport.abort()


async def stalled(socket):
    socket.transport.pause_reading()
    print("STALLED", flush=True)
    await socket.wait_closed()


async def dropped(socket):
    socket.transport.pause_reading()
    print("STALLED", flush=True)
    await asyncio.sleep(0.5)
    socket.transport.abort()


async def paused(socket):
    socket.transport.pause_reading()
    print("STALLED", flush=True)
    await asyncio.sleep(1.5)
    socket.transport.resume_reading()
    try:
        async for message in socket:
            print("GOT %d %d" % (len(message), message[0] if message else -1), flush=True)
    except websockets.exceptions.ConnectionClosed:
        pass
    received = socket.close_rcvd
    print("ENDED %d" % (received.code if received else -1), flush=True)


async def raw(socket):
    socket.transport.write(bytes.fromhex(options.raw))
    await socket.wait_closed()
    received = socket.close_rcvd
    print("CLIENT-CLOSE %d %s" % (received.code, received.reason) if received else "CLIENT-CLOSE none", flush=True)


async def handler(socket, path=None):
    try:
        if options.scenario == "transport":
            await transport(socket)
        if options.scenario == "echo":
            await echo(socket)
        if options.scenario == "oversize":
            await oversize(socket)
        if options.scenario == "going-away":
            await going_away(socket)
        if options.scenario == "huge-frame":
            await huge_frame(socket)
        if options.scenario == "stalled":
            await stalled(socket)
        if options.scenario == "dropped":
            await dropped(socket)
        if options.scenario == "paused":
            await paused(socket)
        if options.scenario == "raw":
            await raw(socket)
        print("DONE", flush=True)
    except Exception as e:  # reported to the test through standard error
        print("SERVER FAILED: %r" % (e,), file=sys.stderr, flush=True)
    finally:
        done.set()


async def main():
    tls = None
    if options.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(options.cert, options.key)
    server = await websockets.server.serve(handler, "127.0.0.1", 0, ssl=tls, compression=None, ping_interval=None,
                                           process_request=process_request)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.wait_for(done.wait(), 60)
    await asyncio.sleep(0.2)
    server.close()


asyncio.run(main())
