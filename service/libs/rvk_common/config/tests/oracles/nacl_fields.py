"""The protected field forms, made and opened with PyNaCl.

  seal KEY_HEX TEXT_HEX            -> "00" + Base64(0x01 | nonce | secret box)
  legacy KEY_HEX TEXT_HEX          -> "00" + Base64(secret box with a zero nonce)
  open KEY_HEX PROTECTED           -> hex of the opened bytes (exit 1 when it does not open)
  hash KEY_HEX PASSWORD SALT       -> "01" + Base64(seal("00" + Base64(SHA-256(password + salt))))
  digest PASSWORD SALT             -> "00" + Base64(SHA-256(password + salt))
  ed25519 SECRET_HEX PUBLIC_HEX    -> "ok" when the 64-byte secret key is seed + public key and signs verifiably
The key is the machine key: the key source bytes, cut or zero-padded to 32.
"""
import base64
import hashlib
import sys

import nacl.exceptions
import nacl.secret
import nacl.signing
import nacl.utils


def machine_key(hex_source):
    source = bytes.fromhex(hex_source)
    return (source + bytes(32))[:32]


def seal(key, data):
    nonce = nacl.utils.random(24)
    box = nacl.secret.SecretBox(key).encrypt(data, nonce)
    return b"\x01" + nonce + box.ciphertext


def main():
    mode = sys.argv[1]
    if mode == "seal":
        data = seal(machine_key(sys.argv[2]), bytes.fromhex(sys.argv[3]))
        print("00" + base64.b64encode(data).decode())
    elif mode == "legacy":
        box = nacl.secret.SecretBox(machine_key(sys.argv[2])).encrypt(bytes.fromhex(sys.argv[3]), bytes(24))
        print("00" + base64.b64encode(box.ciphertext).decode())
    elif mode == "open":
        raw = base64.b64decode(sys.argv[3][2:], validate=True)
        box = nacl.secret.SecretBox(machine_key(sys.argv[2]))
        try:
            if raw[0] == 1 and len(raw) >= 41:
                plain = box.decrypt(raw[25:], raw[1:25])
            else:
                plain = box.decrypt(raw, bytes(24))
        except nacl.exceptions.CryptoError:
            sys.exit(1)
        print(plain.hex())
    elif mode == "digest":
        digest = hashlib.sha256(sys.argv[2].encode() + sys.argv[3].encode()).digest()
        print("00" + base64.b64encode(digest).decode())
    elif mode == "hash":
        digest = hashlib.sha256(sys.argv[3].encode() + sys.argv[4].encode()).digest()
        inner = ("00" + base64.b64encode(digest).decode()).encode()
        print("01" + base64.b64encode(seal(machine_key(sys.argv[2]), inner)).decode())
    elif mode == "ed25519":
        secret, public = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
        signing = nacl.signing.SigningKey(secret[:32])
        assert bytes(signing.verify_key) == public, "public key does not belong to the seed"
        assert secret[32:] == public, "secret key is not seed followed by public key"
        signed = signing.sign(b"velmora")
        nacl.signing.VerifyKey(public).verify(signed)
        print("ok")
    else:
        sys.exit(2)


main()
