"""A small rendezvous server for one connection, written independently of our C++ transport.

usage: fake_rendezvous_server.py PB2_DIR OFFERED_VERSION PARAMETER_LABEL_HEX DERIVATION_LABEL_HEX
                                 [--host ADDRESS] [--websocket [--cert PEM --key PEM]]

Prints "PORT <port> KEY <long-term Ed25519 public key hex>" and then serves one client on ADDRESS (127.0.0.1),
over framed TCP, or with --websocket one binary WebSocket message per protocol message (python3-websockets, TLS
with --cert and --key):
  1. sends KeyExchange{keys=[sign(ephemeral public key)], version=OFFERED, signed_params=sign(label+params)}
  2. reads the reply KeyExchange{keys=[client public key, sealed session key], version}
  3. opens the session key, derives per-direction keys for version 1, then for each sealed request
     TcpProxyHttpRequest answers a sealed TcpProxyHttpResponse{code=200, body=reversed request body,
     headers=the request's headers, error=""}; the method "QUIT" ends the session.
Options for the tests of components above the transport:
  --record PATH        each request as one JSON line {method, path, headers: [[name, value]], body_hex}
  --reply-code N --reply-body TEXT --reply-error TEXT
                       answer every request with these instead of the reversed body (and then end the session)
  --close-after-exchange
                       close the connection once the key exchange is done, before any answer
  --close-after-request
                       close the connection once the first request has arrived, without answering it
  --hold-after-request
                       record the first request, then answer nothing and keep the connection until the client
                       closes it
  --offer MODE         normal, other-message (a member other than KeyExchange), close (nothing sent), two-keys,
                       high-bit-no-params (a key whose last byte has its top bit set, no parameters),
                       params-other-key, params-other-version
  --key-bit set        the top bit of the ephemeral key's last byte set (X25519 ignores it)
Frames: a 1-4 byte little-endian header whose low two bits + 1 are its length and whose value >> 2 is the
payload length."""
import argparse
import asyncio
import hashlib
import json
import ssl
import sys

import nacl.bindings
import nacl.public
import nacl.secret
import nacl.signing

parser = argparse.ArgumentParser()
parser.add_argument("pb2_dir")
parser.add_argument("offered", type=int)
parser.add_argument("parameter_label")
parser.add_argument("derivation_label")
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--websocket", action="store_true")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--record")
parser.add_argument("--reply-code", type=int)
parser.add_argument("--reply-body", default="")
parser.add_argument("--reply-error", default="")
parser.add_argument("--close-after-exchange", action="store_true")
parser.add_argument("--close-after-request", action="store_true")
parser.add_argument("--hold-after-request", action="store_true")
parser.add_argument("--offer", default="normal")
parser.add_argument("--key-bit")
options = parser.parse_args()

sys.path.insert(0, options.pb2_dir)
import rendezvous_test_pb2 as pb  # noqa: E402

OFFERED = options.offered
PARAMETER_LABEL = bytes.fromhex(options.parameter_label)
DERIVATION_LABEL = bytes.fromhex(options.derivation_label)


def frame(payload):
    n = len(payload)
    if n <= 0x3F:
        header = (n << 2).to_bytes(1, "little")
    elif n <= 0x3FFF:
        header = ((n << 2) | 1).to_bytes(2, "little")
    elif n <= 0x3FFFFF:
        header = ((n << 2) | 2).to_bytes(3, "little")
    else:
        header = ((n << 2) | 3).to_bytes(4, "little")
    return header + payload


async def read_frame(reader):
    first = await reader.readexactly(1)
    size = (first[0] & 3) + 1
    rest = await reader.readexactly(size - 1) if size > 1 else b""
    length = int.from_bytes(first + rest, "little") >> 2
    return await reader.readexactly(length)


def nonce(counter):
    return counter.to_bytes(8, "little") + bytes(16)


def direction_key(session, direction, offered, version, initiator, responder):
    h = hashlib.blake2b(key=session, digest_size=32)
    for part in (DERIVATION_LABEL, bytes([direction]), offered.to_bytes(4, "little"), version.to_bytes(4, "little"),
                 initiator, responder):
        h.update(part)
    return h.digest()


signing = nacl.signing.SigningKey.generate()
done = asyncio.Event()


class FramedChannel:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    async def send(self, payload):
        self.writer.write(frame(payload))
        await self.writer.drain()

    async def receive(self):
        return await read_frame(self.reader)

    def close(self):
        self.writer.close()


class WebSocketChannel:
    def __init__(self, socket):
        self.socket = socket

    async def send(self, payload):
        await self.socket.send(payload)

    async def receive(self):
        message = await self.socket.recv()
        assert isinstance(message, bytes), message
        return message

    def close(self):
        pass


async def serve(reader, writer):
    await session(FramedChannel(reader, writer))


async def serve_websocket(socket, path=None):
    await session(WebSocketChannel(socket))


async def session(channel):
    try:
        ephemeral = nacl.public.PrivateKey.generate()
        eph_public = bytes(ephemeral.public_key)
        if options.key_bit == "set":  # X25519 ignores the top bit, and keys come out with it clear
            eph_public = eph_public[:31] + bytes([eph_public[31] | 0x80])
        offer = pb.RendezvousMessage()
        mode = options.offer
        if mode == "close":
            return
        if mode == "other-message":
            offer.tcp_proxy_http_response.code = 200
            await channel.send(offer.SerializeToString())
            await channel.receive()
            return
        offer.key_exchange.keys.append(bytes(signing.sign(eph_public)))
        if mode == "two-keys":
            offer.key_exchange.keys.append(bytes(signing.sign(eph_public)))
        offer.key_exchange.version = OFFERED
        if (OFFERED or mode.startswith("params-")) and mode != "high-bit-no-params":
            named = bytes(32) if mode == "params-other-key" else eph_public
            version = OFFERED + 1 if mode == "params-other-version" else OFFERED
            params = pb.KeyExchangeParams(public_key=named, version=version)
            offer.key_exchange.signed_params = bytes(signing.sign(PARAMETER_LABEL + params.SerializeToString()))
        await channel.send(offer.SerializeToString())
        if mode != "normal":
            await channel.receive()
            return

        reply = pb.RendezvousMessage()
        reply.ParseFromString(await channel.receive())
        assert reply.WhichOneof("payload") == "key_exchange", reply
        client_public, sealed = reply.key_exchange.keys
        version = reply.key_exchange.version
        assert version == (1 if OFFERED else 0), version
        assert len(reply.key_exchange.signed_params) == 0
        session = nacl.public.Box(ephemeral, nacl.public.PublicKey(client_public)).decrypt(sealed, bytes(24))
        if version == 1:
            receive_key = direction_key(session, 1, OFFERED, version, client_public, eph_public)
            send_key = direction_key(session, 2, OFFERED, version, client_public, eph_public)
        else:
            receive_key = send_key = session
        sent = received = 0
        if options.close_after_exchange:
            print("SESSION OK", flush=True)
            return
        if options.close_after_request:
            await channel.receive()
            print("SESSION OK", flush=True)
            return
        while True:
            sealed_request = await channel.receive()
            received += 1
            plain = nacl.secret.SecretBox(receive_key).decrypt(sealed_request, nonce(received))
            request = pb.RendezvousMessage()
            request.ParseFromString(plain)
            req = request.tcp_proxy_http_request
            if req.method == "QUIT":
                break
            if options.record:
                with open(options.record, "a") as out:
                    out.write(json.dumps({"member": request.WhichOneof("payload"), "method": req.method,
                                          "path": req.path, "headers": [[h.name, h.value] for h in req.headers],
                                          "body_hex": req.body.hex()}) + "\n")
            if options.hold_after_request:
                try:
                    await channel.receive()
                except (asyncio.IncompleteReadError, ConnectionError):
                    pass
                break
            answer = pb.RendezvousMessage()
            if options.reply_code is not None:
                answer.tcp_proxy_http_response.code = options.reply_code
                answer.tcp_proxy_http_response.body = options.reply_body.encode()
                answer.tcp_proxy_http_response.error = options.reply_error
            else:
                answer.tcp_proxy_http_response.code = 200
                answer.tcp_proxy_http_response.body = req.body[::-1]
                for h in req.headers:
                    answer.tcp_proxy_http_response.headers.add(name=h.name, value=h.value)
            sent += 1
            box = nacl.secret.SecretBox(send_key).encrypt(answer.SerializeToString(), nonce(sent)).ciphertext
            await channel.send(box)
            if options.reply_code is not None:
                break
        print("SESSION OK", flush=True)
    except Exception as e:  # reported to the test through standard error
        print("SERVER FAILED: %r" % (e,), file=sys.stderr, flush=True)
    finally:
        channel.close()
        done.set()


async def main():
    if options.websocket:
        import websockets.server

        tls = None
        if options.cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(options.cert, options.key)
        server = await websockets.server.serve(serve_websocket, options.host, 0, ssl=tls, compression=None,
                                               ping_interval=None)
    else:
        server = await asyncio.start_server(serve, options.host, 0)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d KEY %s" % (port, bytes(signing.verify_key).hex()), flush=True)
    await asyncio.wait_for(done.wait(), 30)
    server.close()


asyncio.run(main())
