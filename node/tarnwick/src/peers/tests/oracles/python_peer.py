"""A peer written with Debian's dissononce (Noise) and python3-protobuf (records), speaking to a node over one
TCP connection: frames of a 4-byte little-endian length, then the 16-byte peer header and the payload.

It runs the node's XX handshake as initiator or responder, proves the network secret, then sends, in order:
a ping (expects the pong), a session datagram sealed with python3-cryptography's AESGCM, the same datagram
again (a replay), a clear packet naming another sender, and a last ping; it waits for the last pong and prints a
JSON report: the handshake hash after message 3 ("h3"), the session root key ("root") and what it checked.

usage: python_peer.py PORT initiator|responder PROTO_DIR STATIC_PRIVATE_HEX MY_ID NETWORK SECRET DIGEST_HEX
"""
import hashlib
import hmac
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"tarnwick-peerconn-noise"
PROOF_LABEL = b"tarnwick-secret-proof"
TRAFFIC_LABEL = b"tw-traffic"
HANDSHAKE_MSG1, HANDSHAKE_MSG2, HANDSHAKE_MSG3 = 13, 14, 15
PING, PONG, DATA = 4, 5, 1


def load_records(proto_dir, out):
    schemas = sorted(f for f in os.listdir(proto_dir) if f.endswith(".proto"))
    subprocess.run(["protoc", "-I", proto_dir, "--python_out", out] + schemas, check=True)
    sys.path.insert(0, out)
    import peer_rpc_pb2  # noqa: E402

    return peer_rpc_pb2


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise SystemExit("connection closed early")
        data += chunk
    return data


def recv_packet(sock):
    (length,) = struct.unpack("<I", recv_exact(sock, 4))
    body = recv_exact(sock, length)
    frm, to, ptype, flags, fwd, _res, plen = struct.unpack("<IIBBBBI", body[:16])
    return {"from": frm, "to": to, "type": ptype, "flags": flags, "payload": body[16:]}


def header(frm, to, ptype, plen, flags=0):
    return struct.pack("<IIBBBBI", frm, to, ptype, flags, 1, 0, plen)


def send_packet(sock, frm, to, ptype, payload, flags=0, plen=None):
    body = header(frm, to, ptype, len(payload) if plen is None else plen, flags) + payload
    sock.sendall(struct.pack("<I", len(body)) + body)


def uuid_parts(pb, raw):
    pb.part1, pb.part2, pb.part3, pb.part4 = struct.unpack(">IIII", raw)


def same_uuid(a, b):
    return (a.part1, a.part2, a.part3, a.part4) == (b.part1, b.part2, b.part3, b.part4)


def proof(secret, data):
    return hmac.new(secret.encode(), PROOF_LABEL + data, hashlib.sha256).digest()


def traffic_key(root, epoch, direction):
    info = TRAFFIC_LABEL + struct.pack(">IB", epoch, direction)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(root)[:16]


def main():
    port, role, proto_dir, static_hex, my_id, network, secret, digest_hex = sys.argv[1:9]
    my_id = int(my_id)
    with tempfile.TemporaryDirectory(prefix="pypeer-") as generated:
        run(port, role, load_records(proto_dir, generated), static_hex, my_id, network, secret, digest_hex)


def run(port, role, pb, static_hex, my_id, network, secret, digest_hex):
    dh = X25519DH()
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    state.initialize(XXHandshakePattern(), role == "initiator", PROLOGUE,
                     s=dh.generate_keypair(PrivateKey(bytes.fromhex(static_hex))))
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
    h = lambda: state.symmetricstate.get_handshake_hash()  # noqa: E731
    report = {}

    def write(record, ptype, to):
        buf = bytearray()
        state.write_message(record.SerializeToString(), buf)
        send_packet(sock, my_id, to, ptype, bytes(buf))

    def read(expected_type, cls):
        while True:
            p = recv_packet(sock)
            if p["type"] == expected_type:
                break
        out = bytearray()
        state.read_message(p["payload"], out)
        m = cls()
        m.ParseFromString(bytes(out))
        return p["from"], m

    if role == "initiator":
        m1 = pb.PeerConnNoiseMsg1Pb(version=1, a_network_name=network, client_encryption_algorithm="aes-gcm")
        a_conn = os.urandom(16)
        uuid_parts(m1.a_conn_id, a_conn)
        write(m1, HANDSHAKE_MSG1, 0)
        h1 = h()
        node_id, m2 = read(HANDSHAKE_MSG2, pb.PeerConnNoiseMsg2Pb)
        if not same_uuid(m2.a_conn_id_echo, m1.a_conn_id):
            raise SystemExit("msg2 echoes another connection id")
        if m2.role_hint != 1 or not hmac.compare_digest(m2.secret_proof_32, proof(secret, h1)):
            raise SystemExit("the node's proof does not verify")
        report["action"] = m2.action
        root = m2.root_key_32
        epoch = m2.initial_epoch
        h2 = h()
        m3 = pb.PeerConnNoiseMsg3Pb(secret_proof_32=proof(secret, h2), secret_digest=bytes.fromhex(digest_hex))
        m3.a_conn_id_echo.CopyFrom(m1.a_conn_id)
        m3.b_conn_id_echo.CopyFrom(m2.b_conn_id)
        write(m3, HANDSHAKE_MSG3, node_id)
    else:
        node_id, m1 = read(HANDSHAKE_MSG1, pb.PeerConnNoiseMsg1Pb)
        h1 = h()
        root = os.urandom(32)
        epoch = 0
        m2 = pb.PeerConnNoiseMsg2Pb(b_network_name=network, role_hint=1, action=2, b_session_generation=1,
                                    root_key_32=root, initial_epoch=epoch, secret_proof_32=proof(secret, h1),
                                    server_encryption_algorithm="aes-gcm")
        uuid_parts(m2.b_conn_id, os.urandom(16))
        m2.a_conn_id_echo.CopyFrom(m1.a_conn_id)
        write(m2, HANDSHAKE_MSG2, node_id)
        h2 = h()
        _, m3 = read(HANDSHAKE_MSG3, pb.PeerConnNoiseMsg3Pb)
        if not same_uuid(m3.b_conn_id_echo, m2.b_conn_id) or not same_uuid(m3.a_conn_id_echo, m1.a_conn_id):
            raise SystemExit("msg3 echoes other connection ids")
        if not hmac.compare_digest(m3.secret_proof_32, proof(secret, h2)):
            raise SystemExit("the node's proof does not verify")
    report["h3"] = h().hex()
    report["root"] = root.hex()
    report["node_id"] = node_id

    def ping(seq):
        send_packet(sock, my_id, node_id, PING, struct.pack("<I", seq))
        while True:
            p = recv_packet(sock)
            if p["type"] == PONG:
                return p["from"] == my_id and p["to"] == node_id and p["payload"][:4] == struct.pack("<I", seq)

    report["first_pong"] = ping(7)
    # A session datagram: AES-128-GCM under the traffic key of (root, epoch, direction), nonce epoch || seq, sealed
    # payload || tag || nonce, the header's encrypted flag set.
    direction = 1 if my_id >= node_id else 0
    plain = b"hello from python"
    nonce = struct.pack(">IQ", epoch, 0)
    sealed = AESGCM(traffic_key(root, epoch, direction)).encrypt(nonce, plain, None)
    datagram = sealed[:-16] + sealed[-16:] + nonce
    send_packet(sock, my_id, node_id, DATA, datagram, flags=1, plen=len(plain))
    send_packet(sock, my_id, node_id, DATA, datagram, flags=1, plen=len(plain))  # replayed
    send_packet(sock, my_id + 1000, node_id, DATA, b"forged sender")
    report["last_pong"] = ping(8)
    print(json.dumps(report))
    sys.stdout.flush()
    sock.close()


if __name__ == "__main__":
    main()
