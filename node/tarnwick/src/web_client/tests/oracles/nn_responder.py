"""The server's side of the configuration server's key exchange, one message at a time, by Debian's dissononce.

usage: nn_responder.py MSG1_PACKET_HEX KEY_LEN
The argument is the node's message-1 packet from its header on (16-byte header, marker, Noise message). Prints one
JSON object: the header fields and payload length it read, the handshake hash after reading message 1, message 2's
packet (header, marker, Noise message carrying a random root key of KEY_LEN bytes) in hex, the root key in hex, and
the handshake hash after writing message 2."""
import json
import os
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

MARKER = b"TW_WEB_NOISE_V1:"
PROLOGUE = b"tarnwick-webclient-noise-v1"

packet = bytes.fromhex(sys.argv[1])
key_len = int(sys.argv[2])
header = struct.unpack_from("<IIBBBBI", packet)
payload = packet[16:]
assert payload[:16] == MARKER, payload[:16]
state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())
state.initialize(NNHandshakePattern(), False, PROLOGUE)
state.read_message(payload[16:], bytearray())
hash1 = state.symmetricstate.get_handshake_hash()
root = os.urandom(key_len)
message = bytearray()
state.write_message(root, message)
body = MARKER + bytes(message)
reply = struct.pack("<IIBBBBI", 0, 0, 1, 0, 1, 0, len(body)) + body
print(json.dumps({"header": list(header), "payload_len": len(payload), "hash1": hash1.hex(), "msg2": reply.hex(),
                  "root": root.hex(), "hash2": state.symmetricstate.get_handshake_hash().hex()}))
