"""Writes the seed corpora of node_web_noise_msg2 and node_web_secure_receive with Debian's python3-dissononce and
python3-cryptography (run with /usr/bin/python3 from this folder; the files are kept in corpus/)."""
import os
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

MARKER = b"TW_WEB_NOISE_V1:"
PROLOGUE = b"tarnwick-webclient-noise-v1"
ROOM = {0: 4, 1: 8, 2: 20, 3: 20, 4: 0}


def header(flags, length):
    return struct.pack("<IIBBBBI", 0, 0, 1, flags, 1, 0, length)


def write(folder, name, kind, body, room=True):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([kind]) + (b"\0" * ROOM[kind] if room else b"") + body)


class FixedDH(X25519DH):
    """X25519 whose fresh key pairs are the one given (the ephemeral keys of a reproducible exchange)."""

    def __init__(self, private):
        super().__init__()
        self.private = private

    def generate_keypair(self, privatekey=None):
        return super().generate_keypair(privatekey or PrivateKey(self.private))


def msg2(key_len):
    i = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), FixedDH(bytes(range(1, 33))))
    i.initialize(NNHandshakePattern(), True, PROLOGUE)
    r = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), FixedDH(bytes(range(40, 72))))
    r.initialize(NNHandshakePattern(), False, PROLOGUE)
    m1 = bytearray()
    i.write_message(b"", m1)
    r.read_message(bytes(m1), bytearray())
    m2 = bytearray()
    r.write_message(bytes(range(key_len)), m2)
    return bytes(m2)


folder = "corpus/node_web_noise_msg2"
for kind in (0, 3, 4):
    body = MARKER + msg2(32)
    write(folder, "valid-kind%d" % kind, kind, header(0, len(body)) + body)
for n in (31, 33):
    body = MARKER + msg2(n)
    write(folder, "key-%d" % n, 0, header(0, len(body)) + body)
write(folder, "no-marker", 0, header(0, 16) + b"TW_WEB_NOISE_V2:" + msg2(32))
write(folder, "short", 0, b"\0" * 19, room=False)

root = bytes(0xA0 + i for i in range(32))


def sealed(epoch, seq, inner, direction=1):
    info = b"tw-traffic" + struct.pack(">IB", epoch, direction)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(root)[:16]
    nonce = struct.pack(">IQ", epoch, seq)
    out = AESGCM(key).encrypt(nonce, inner, None)
    return header(1, len(inner)) + out + nonce


folder = "corpus/node_web_secure_receive"
inner = struct.pack("<IIBBBBI", 1, 1, 8, 0, 1, 0, 4) + b"ping"
for kind in (0, 1, 4):
    write(folder, "valid-kind%d" % kind, kind, sealed(0, kind, inner))
write(folder, "inner-too-short", 0, sealed(0, 7, b"short"))
write(folder, "wrong-direction", 0, sealed(0, 1, inner, direction=0))
write(folder, "later-epoch", 0, sealed(2, 9, inner))
write(folder, "no-tail", 0, header(1, 4) + b"abcd")
write(folder, "short", 3, b"\0" * 35, room=False)
