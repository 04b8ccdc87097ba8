"""A configuration server for the tests, written from the link's description alone with Debian's python3-protobuf
(the node's schema set), python3-dissononce (Noise NN as responder), python3-cryptography (HKDF, AES-GCM) and
python3-zstandard: none of the node's own code.

The node connects over TCP (frames: 4-byte little-endian length, 16-byte peer header, payload). On a connection the
server answers the node's WebServerService calls (heartbeat, get_feature) and can call the node's management
services back. A connection whose first packet is a Data packet starting with the marker is a secure one: the
server answers Noise message 1 with message 2 carrying a fresh 32-byte root key, and from then on every packet is a
secure datagram (the node sends in direction 0, the server in direction 1).
"""
import itertools
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "testing", "python"))
import tarnwick_rpc  # noqa: E402

import zstandard  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402
from dissononce.cipher.chachapoly import ChaChaPolyCipher  # noqa: E402
from dissononce.dh.x25519.x25519 import X25519DH  # noqa: E402
from dissononce.hash.sha256 import SHA256Hash  # noqa: E402
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern  # noqa: E402
from dissononce.processing.impl.cipherstate import CipherState  # noqa: E402
from dissononce.processing.impl.handshakestate import HandshakeState  # noqa: E402
from dissononce.processing.impl.symmetricstate import SymmetricState  # noqa: E402

MARKER = b"TW_WEB_NOISE_V1:"
PROLOGUE = b"tarnwick-webclient-noise-v1"
DATA, RPC_REQ, RPC_RESP = 1, 8, 9
HEADER = struct.Struct("<IIBBBBI")


def traffic_key(root, epoch, direction):
    info = b"tw-traffic" + struct.pack(">IB", epoch, direction)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(root)[:16]


class Behaviour:
    """What the server does; the test changes it between connections."""

    def __init__(self):
        self.encryption = False          # get_feature's answer; None: no such method; "silent": never answer
        self.msg2 = "ok"                 # "ok", "key31", "key33", "nomarker", "none" (never answer message 1)
        self.heartbeat_delay = lambda conn, index: 0.0   # seconds before answering heartbeat `index`
        self.heartbeat_answer = lambda conn, index: True  # False: never answer it
        self.declare_zstd = True


class Connection:
    def __init__(self, server, sock, number):
        self.server, self.sock, self.number = server, sock, number
        self.schema = server.schema
        self.buffer = b""
        self.secure = False
        self.root = None
        self.send_seq = 0
        self.send_lock = threading.Lock()
        self.heartbeats = []    # (monotonic time, HeartbeatRequest, compression algo of its request)
        self.probes = []        # compression info of each get_feature request
        self.first_frame = None
        self.header_of_msg1 = None
        self.kind = None  # "legacy" or "secure", once the first packet said which
        self.replies = {}
        self.closed = False
        self.changed = threading.Condition()
        self.txids = itertools.count(1)
        threading.Thread(target=self._run, daemon=True).start()

    # framing
    def _recv_frame(self):
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack_from("<I", self.buffer)
                if len(self.buffer) >= 4 + length:
                    frame = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    return frame
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def _send_frame(self, frame):
        with self.send_lock:
            self.sock.sendall(struct.pack("<I", len(frame)) + frame)

    def send_packet(self, packet_type, payload):
        inner = HEADER.pack(1, 1, packet_type, 0, 1, 0, len(payload)) + payload
        if not self.secure:
            self._send_frame(inner)
            return
        with self.send_lock:
            seq = self.send_seq
            self.send_seq += 1
        nonce = struct.pack(">IQ", 0, seq)
        sealed = AESGCM(traffic_key(self.root, 0, 1)).encrypt(nonce, inner, None)
        # The outer header's fields are arbitrary on purpose: the node must read only the length.
        outer = HEADER.pack(0x11223344, 7, DATA, 0x81, 9, 5, len(inner))
        self._send_frame(outer + sealed[:-16] + sealed[-16:] + nonce)

    def _open(self, frame):
        """The inner packet of a secure frame, checked against the header's promises."""
        header = HEADER.unpack_from(frame)
        assert header[2] == DATA and header[3] == 1 and header[4] == 1 and header[0] == 0 and header[1] == 0, header
        body = frame[16:]
        assert header[6] == len(body) - 28, (header, len(body))
        cipher, tag, nonce = body[:-28], body[-28:-12], body[-12:]
        epoch = struct.unpack(">I", nonce[:4])[0]
        plain = AESGCM(traffic_key(self.root, epoch, 0)).decrypt(nonce, cipher + tag, None)
        self.server.tails.append(struct.unpack(">IQ", nonce))
        return plain

    def _handshake(self, frame):
        header = HEADER.unpack_from(frame)
        payload = frame[16:]
        # What the test reads once the kind is known is set before it.
        self.first_frame = frame
        self.header_of_msg1 = header
        self.kind = "secure"
        assert payload[:16] == MARKER, payload[:16]
        b = self.server.behaviour
        state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())
        state.initialize(NNHandshakePattern(), False, PROLOGUE)
        state.read_message(payload[16:], bytearray())
        if b.msg2 == "none":
            return False
        key = os.urandom({"key31": 31, "key33": 33}.get(b.msg2, 32))
        message = bytearray()
        state.write_message(key, message)
        self.handshake_hash = state.symmetricstate.get_handshake_hash()
        body = (b"XXXX_NOT_MARKER_" if b.msg2 == "nomarker" else MARKER) + bytes(message)
        self._send_frame(HEADER.pack(0, 0, DATA, 0, 1, 0, len(body)) + body)
        if len(key) != 32 or b.msg2 != "ok":
            return False
        self.root = key
        self.secure = True
        return True

    def _run(self):
        try:
            first = True
            while True:
                frame = self._recv_frame()
                if frame is None:
                    break
                if first:
                    first = False
                    if HEADER.unpack_from(frame)[2] == DATA and frame[16:32] == MARKER:
                        if not self._handshake(frame):
                            # Message 2 was refused or never sent: the node closes; keep reading until it does.
                            continue
                        continue
                    self.kind = "legacy"
                if self.secure:
                    frame = self._open(frame)
                packet_type = HEADER.unpack_from(frame)[2]
                if packet_type == RPC_REQ:
                    self._on_request(frame[16:])
                elif packet_type == RPC_RESP:
                    self._on_response(frame[16:])
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.server.faults.append("connection %d: %r" % (self.number, e))
        finally:
            with self.changed:
                self.closed = True
                self.changed.notify_all()
            self.server.notify()

    # the node's calls
    def _on_request(self, payload):
        piece = self.schema("common.RpcPacket")()
        piece.ParseFromString(payload)
        assert piece.total_pieces == 1, "a web request of more than one piece"
        body = piece.body
        algo = piece.compression_info.algo
        if algo == 2:
            body = zstandard.ZstdDecompressor().decompress(body, max_output_size=1 << 20)
        request = self.schema("common.RpcRequest")()
        request.ParseFromString(body)
        d = piece.rpc_descriptor
        assert (d.service_name, d.proto_name, d.domain_name) == ("WebServerService", "WebServerService", ""), d
        assert (piece.from_peer, piece.to_peer) == (1, 1)
        b = self.server.behaviour
        if d.method_index == 1:
            hb = self.schema("web.HeartbeatRequest")()
            hb.ParseFromString(request.request)
            index = len(self.heartbeats)
            with self.changed:
                self.heartbeats.append((time.monotonic(), hb, algo))
                self.changed.notify_all()
            self.server.notify()
            if not b.heartbeat_answer(self, index):
                return
            delay = b.heartbeat_delay(self, index)
            response = self.schema("web.HeartbeatResponse")()
        elif d.method_index == 2:
            self.probes.append(piece.compression_info)
            if b.encryption == "silent":
                return
            delay = 0
            if b.encryption is None:
                response = None
            else:
                response = self.schema("web.GetFeatureResponse")(support_encryption=bool(b.encryption))
        else:
            raise AssertionError("unknown method %d" % d.method_index)

        def answer():
            if delay:
                time.sleep(delay)
            reply = self.schema("common.RpcResponse")()
            if response is None:
                reply.error.invalid_method_index.service_name = "WebServerService"
                reply.error.invalid_method_index.method_index = d.method_index
            else:
                reply.response = response.SerializeToString()
            out = self.schema("common.RpcPacket")(from_peer=1, to_peer=1, transaction_id=piece.transaction_id,
                                                  is_request=False, total_pieces=1, piece_idx=0,
                                                  body=reply.SerializeToString())
            out.rpc_descriptor.CopyFrom(d)
            out.compression_info.algo = 1
            out.compression_info.accepted_algo = 2 if b.declare_zstd else 1
            try:
                self.send_packet(RPC_RESP, out.SerializeToString())
            except OSError:
                pass
        if delay:
            threading.Thread(target=answer, daemon=True).start()
        else:
            answer()

    # calls to the node
    def _on_response(self, payload):
        piece = self.schema("common.RpcPacket")()
        piece.ParseFromString(payload)
        with self.changed:
            self.replies.setdefault(piece.transaction_id, {})[piece.piece_idx] = piece
            self.changed.notify_all()

    def call(self, full_service, method, limit=20, **fields):
        """The node's answer to one management call: (response, None) or (None, error text)."""
        index, Request, Response = self.schema.method(full_service, method)
        request = Request(**fields)
        txid = next(self.txids) + 1000 * self.number
        envelope = self.schema("common.RpcRequest")(request=request.SerializeToString(), timeout_ms=5000)
        body = envelope.SerializeToString()
        chunks = [body[i:i + tarnwick_rpc.PIECE_BODY] for i in range(0, len(body), tarnwick_rpc.PIECE_BODY)] or [b""]
        service = full_service.rsplit(".", 1)[1]
        for i, chunk in enumerate(chunks):
            piece = self.schema("common.RpcPacket")(from_peer=1, to_peer=1, transaction_id=txid, is_request=True,
                                                    total_pieces=len(chunks), piece_idx=i, body=chunk)
            d = piece.rpc_descriptor
            d.service_name, d.proto_name, d.method_index = service, service, index
            self.send_packet(RPC_REQ, piece.SerializeToString())
        deadline = time.monotonic() + limit
        with self.changed:
            while True:
                got = self.replies.get(txid, {})
                if 0 in got and len(got) >= max(got[0].total_pieces, 1):
                    break
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError("no answer to %s.%s" % (service, method))
                self.changed.wait(left)
        first = got[0]
        body = b"".join(got[i].body for i in sorted(got))
        if first.compression_info.algo == 2:
            body = zstandard.ZstdDecompressor().decompress(body, max_output_size=1 << 24)
        reply = self.schema("common.RpcResponse")()
        reply.ParseFromString(body)
        if reply.HasField("error"):
            return None, tarnwick_rpc.error_text(reply.error)
        response = Response()
        response.ParseFromString(reply.response)
        return response, None

    def wait_heartbeats(self, count, limit):
        deadline = time.monotonic() + limit
        with self.changed:
            while len(self.heartbeats) < count and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)
            return len(self.heartbeats) >= count

    def wait_closed(self, limit):
        deadline = time.monotonic() + limit
        with self.changed:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class ConfigServer:
    def __init__(self, schema_path):
        self.schema = tarnwick_rpc.Schema(schema_path)
        self.behaviour = Behaviour()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.faults = []
        self.tails = []
        self.cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def notify(self):
        with self.cond:
            self.cond.notify_all()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.cond:
                self.connections.append(Connection(self, sock, len(self.connections) + 1))
                self.cond.notify_all()

    def wait_for(self, predicate, limit):
        """Waits until predicate() holds (re-checked whenever a connection or heartbeat arrives)."""
        deadline = time.monotonic() + limit
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.2))
            return True

    def close(self):
        self.listener.close()
        for c in self.connections:
            c.close()
