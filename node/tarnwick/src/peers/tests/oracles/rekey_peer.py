"""A peer written with Debian's dissononce (Noise), python3-protobuf (records) and python3-cryptography (AESGCM)
that opens three TCP connections to a node one after another, each an XX handshake as initiator with the same
static key, claiming in msg1 first no session generation, then generation 1, then generation 7. Framing as in
python_peer.py. On the last connection it sends one session datagram sealed under the root key and epoch that
the node's msg2 gave (or, for a Join, those of the session it joined), then waits for the node's pong.

It prints a JSON report: per round the node's action, b_session_generation, the root key (hex, "" when absent)
and initial_epoch, and whether the pong came.

usage: rekey_peer.py PORT PROTO_DIR STATIC_PRIVATE_HEX MY_ID NETWORK SECRET DIGEST_HEX
"""
import json
import os
import struct
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_peer import (DATA, HANDSHAKE_MSG1, HANDSHAKE_MSG2, HANDSHAKE_MSG3, PING, PONG, PROLOGUE,  # noqa: E402
                         load_records, proof, recv_packet, send_packet, traffic_key, uuid_parts)

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from dissononce.cipher.chachapoly import ChaChaPolyCipher  # noqa: E402
from dissononce.dh.x25519.private import PrivateKey  # noqa: E402
from dissononce.dh.x25519.x25519 import X25519DH  # noqa: E402
from dissononce.hash.sha256 import SHA256Hash  # noqa: E402
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern  # noqa: E402
from dissononce.processing.impl.cipherstate import CipherState  # noqa: E402
from dissononce.processing.impl.handshakestate import HandshakeState  # noqa: E402
from dissononce.processing.impl.symmetricstate import SymmetricState  # noqa: E402


def handshake(port, pb, static_hex, my_id, network, secret, digest, claim):
    dh = X25519DH()
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    state.initialize(XXHandshakePattern(), True, PROLOGUE, s=dh.generate_keypair(PrivateKey(bytes.fromhex(static_hex))))
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
    m1 = pb.PeerConnNoiseMsg1Pb(version=1, a_network_name=network, client_encryption_algorithm="aes-gcm")
    if claim is not None:
        m1.a_session_generation = claim
    uuid_parts(m1.a_conn_id, os.urandom(16))
    buf = bytearray()
    state.write_message(m1.SerializeToString(), buf)
    send_packet(sock, my_id, 0, HANDSHAKE_MSG1, bytes(buf))
    h1 = state.symmetricstate.get_handshake_hash()
    while True:
        p = recv_packet(sock)
        if p["type"] == HANDSHAKE_MSG2:
            break
    out = bytearray()
    state.read_message(p["payload"], out)
    m2 = pb.PeerConnNoiseMsg2Pb.FromString(bytes(out))
    if m2.secret_proof_32 != proof(secret, h1):
        raise SystemExit("the node's proof does not verify")
    h2 = state.symmetricstate.get_handshake_hash()
    m3 = pb.PeerConnNoiseMsg3Pb(secret_proof_32=proof(secret, h2), secret_digest=digest)
    m3.a_conn_id_echo.CopyFrom(m1.a_conn_id)
    m3.b_conn_id_echo.CopyFrom(m2.b_conn_id)
    buf = bytearray()
    state.write_message(m3.SerializeToString(), buf)
    send_packet(sock, my_id, p["from"], HANDSHAKE_MSG3, bytes(buf))
    round_report = {"action": m2.action, "generation": m2.b_session_generation,
                    "root": m2.root_key_32.hex() if m2.HasField("root_key_32") else "", "epoch": m2.initial_epoch}
    return sock, p["from"], m2, round_report


def main():
    port, proto_dir, static_hex, my_id, network, secret, digest_hex = sys.argv[1:8]
    my_id = int(my_id)
    digest = bytes.fromhex(digest_hex)
    with tempfile.TemporaryDirectory(prefix="rekeypeer-") as generated:
        pb = load_records(proto_dir, generated)
        rounds, socks = [], []
        root, epoch = None, 0
        for claim in (None, 1, 7):
            sock, node_id, m2, report = handshake(port, pb, static_hex, my_id, network, secret, digest, claim)
            socks.append(sock)
            rounds.append(report)
            if m2.action != 0:  # a Join keeps the key and epoch this peer already has
                root, epoch = m2.root_key_32, m2.initial_epoch
        sock = socks[-1]
        direction = 1 if my_id >= node_id else 0
        plain = b"under the last key"
        nonce = struct.pack(">IQ", epoch, 0)
        sealed = AESGCM(traffic_key(root, epoch, direction)).encrypt(nonce, plain, None)
        send_packet(sock, my_id, node_id, DATA, sealed + nonce, flags=1, plen=len(plain))
        send_packet(sock, my_id, node_id, PING, struct.pack("<I", 9))
        pong = False
        while True:
            p = recv_packet(sock)
            if p["type"] == PONG:
                pong = True
                break
        print(json.dumps({"rounds": rounds, "pong": pong}))
        sys.stdout.flush()
        for s in socks:
            s.close()


if __name__ == "__main__":
    main()
