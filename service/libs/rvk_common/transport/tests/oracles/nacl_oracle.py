"""PyNaCl and hashlib computations that our transport must agree with.

  secretbox KEY COUNTER MESSAGE          -> tag+ciphertext with the counter nonce (counter LE in bytes 0-7)
  box-open SERVER_SECRET CLIENT_PUBLIC SEALED -> the session key opened with a nonce of 24 zero bytes
  box-refuses PUBLIC                     -> "refused" when PyNaCl makes no box to that public key, else "accepted"
  direction-key SESSION DIRECTION OFFERED VERSION INITIATOR RESPONDER LABEL -> keyed BLAKE2b-256
  channel-binding LABEL KEY [KEY]        -> unkeyed BLAKE2b-256 over the label and the keys in ascending byte order
All byte arguments and results are hex."""
import hashlib
import sys

import nacl.public
import nacl.secret


def nonce(counter):
    return counter.to_bytes(8, "little") + bytes(16)


def main(args):
    cmd = args[0]
    if cmd == "secretbox":
        key, counter, message = bytes.fromhex(args[1]), int(args[2]), bytes.fromhex(args[3])
        print(nacl.secret.SecretBox(key).encrypt(message, nonce(counter)).ciphertext.hex())
    elif cmd == "box-open":
        secret = nacl.public.PrivateKey(bytes.fromhex(args[1]))
        peer = nacl.public.PublicKey(bytes.fromhex(args[2]))
        print(nacl.public.Box(secret, peer).decrypt(bytes.fromhex(args[3]), bytes(24)).hex())
    elif cmd == "box-refuses":
        try:
            nacl.public.Box(nacl.public.PrivateKey.generate(), nacl.public.PublicKey(bytes.fromhex(args[1])))
            print("accepted")
        except RuntimeError:
            print("refused")
    elif cmd == "direction-key":
        session = bytes.fromhex(args[1])
        direction, offered, version = int(args[2]), int(args[3]), int(args[4])
        h = hashlib.blake2b(key=session, digest_size=32)
        h.update(bytes.fromhex(args[7]))
        h.update(bytes([direction]))
        h.update(offered.to_bytes(4, "little"))
        h.update(version.to_bytes(4, "little"))
        h.update(bytes.fromhex(args[5]))
        h.update(bytes.fromhex(args[6]))
        print(h.hexdigest())
    elif cmd == "channel-binding":
        keys = [bytes.fromhex(k) for k in args[2:]]
        if len(keys) == 1:
            keys.append(keys[0])
        h = hashlib.blake2b(digest_size=32)
        h.update(bytes.fromhex(args[1]))
        for key in sorted(keys):
            h.update(key)
        print(h.hexdigest())
    else:
        raise SystemExit("unknown command " + cmd)


main(sys.argv[1:])
