"""One side of a Noise handshake run by Debian's dissononce, over a TCP connection to the test.

Frames on the connection: 4-byte little-endian length, then the bytes. The handshake messages travel as frames;
each message carries the payload b"payload-<index>" and the peer checks every payload it reads against that. After
the last message this side sends one more frame: a JSON object with the handshake hash after every message
("hashes", hex) and the remote static key it learned ("remote_static", hex), then closes.

usage: noise_peer.py PORT XX|IK initiator|responder PROLOGUE_HEX STATIC_PRIVATE_HEX [REMOTE_STATIC_HEX]
"""
import json
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise SystemExit("connection closed early")
        data += chunk
    return data


def recv_frame(sock):
    (length,) = struct.unpack("<I", recv_exact(sock, 4))
    return recv_exact(sock, length)


def send_frame(sock, data):
    sock.sendall(struct.pack("<I", len(data)) + data)


def main():
    port, pattern_name, role, prologue_hex, static_hex = sys.argv[1:6]
    remote_hex = sys.argv[6] if len(sys.argv) > 6 else ""
    dh = X25519DH()
    pattern = XXHandshakePattern() if pattern_name == "XX" else IKHandshakePattern()
    messages = 3 if pattern_name == "XX" else 2
    initiator = role == "initiator"
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    keypair = dh.generate_keypair(PrivateKey(bytes.fromhex(static_hex)))
    rs = PublicKey(bytes.fromhex(remote_hex)) if remote_hex else None
    state.initialize(pattern, initiator, bytes.fromhex(prologue_hex), s=keypair, rs=rs)

    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
    hashes = []
    for index in range(messages):
        ours = (index % 2 == 0) == initiator
        expected = b"payload-%d" % index
        if ours:
            buf = bytearray()
            state.write_message(expected, buf)
            send_frame(sock, bytes(buf))
        else:
            payload = bytearray()
            state.read_message(recv_frame(sock), payload)
            if bytes(payload) != expected:
                raise SystemExit("payload %d differs: %r" % (index, bytes(payload)))
        hashes.append(state.symmetricstate.get_handshake_hash().hex())
    report = {"hashes": hashes, "remote_static": state.rs.data.hex() if state.rs else ""}
    send_frame(sock, json.dumps(report).encode())
    sock.close()


if __name__ == "__main__":
    main()
