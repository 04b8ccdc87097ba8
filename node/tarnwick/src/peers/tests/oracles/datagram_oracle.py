"""Secure datagrams made and opened by python3-cryptography, independently of the node's code.

stdin: JSON {"root_key": hex, "label": text, "items": [...]}; each item is
  {"op": "seal", "epoch": n, "seq": n, "dir": 0|1, "head": hex, "payload": hex}  -> {"packet": hex}
  {"op": "open", "dir": 0|1, "head_len": n, "packet": hex}                        -> {"payload": hex} or {"error": text}
  {"op": "key", "epoch": n, "dir": 0|1}                                          -> {"key": hex}
"head" is the tunnel head room and the 16-byte peer header as they stand before sealing; the flag bit 0 of the
header is set in the sealed packet, as the node's cipher does. The traffic key is HKDF-SHA256 without salt over the
root key, info = label || epoch (u32 BE) || direction byte; AES-128-GCM takes its first 16 bytes; the nonce is
epoch (u32 BE) || sequence (u64 BE) and follows the 16-byte tag at the end of the packet.
"""
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def traffic_key(root, label, epoch, direction):
    info = label + struct.pack(">IB", epoch, direction)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(root)


def main():
    request = json.load(sys.stdin)
    root = bytes.fromhex(request["root_key"])
    label = request["label"].encode()
    out = []
    for item in request["items"]:
        if item["op"] == "key":
            out.append({"key": traffic_key(root, label, item["epoch"], item["dir"]).hex()})
        elif item["op"] == "seal":
            head = bytearray(bytes.fromhex(item["head"]))
            head[-16 + 9] |= 1
            nonce = struct.pack(">IQ", item["epoch"], item["seq"])
            key = traffic_key(root, label, item["epoch"], item["dir"])[:16]
            sealed = AESGCM(key).encrypt(nonce, bytes.fromhex(item["payload"]), None)
            ciphertext, tag = sealed[:-16], sealed[-16:]
            out.append({"packet": (bytes(head) + ciphertext + tag + nonce).hex()})
        else:
            packet = bytes.fromhex(item["packet"])
            body = packet[item["head_len"] + 16:]
            ciphertext, tag, nonce = body[:-28], body[-28:-12], body[-12:]
            epoch, _seq = struct.unpack(">IQ", nonce)
            key = traffic_key(root, label, epoch, item["dir"])[:16]
            try:
                out.append({"payload": AESGCM(key).decrypt(nonce, ciphertext + tag, None).hex()})
            except Exception as e:  # the tag did not verify
                out.append({"error": type(e).__name__})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
