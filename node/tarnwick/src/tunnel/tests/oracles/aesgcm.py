#!/usr/bin/python3
# AES-GCM reference with the Python cryptography package (empty associated data).
# Each input line: "enc <key-hex> <nonce-hex> <plaintext-hex>" -> ciphertext||tag hex
#                  "dec <key-hex> <nonce-hex> <ciphertext||tag-hex>" -> plaintext hex, or "refused"
import sys
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    op, key, nonce = parts[0], bytes.fromhex(parts[1]), bytes.fromhex(parts[2])
    data = bytes.fromhex(parts[3]) if len(parts) > 3 else b""
    aes = AESGCM(key)
    if op == "enc":
        print(aes.encrypt(nonce, data, None).hex())
    else:
        try:
            print(aes.decrypt(nonce, data, None).hex() or "-")
        except InvalidTag:
            print("refused")
