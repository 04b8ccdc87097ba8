"""Python's own view of the credential store's outputs.

usage: credential_oracle.py dump        stdin: JSON [[id, entry], ...] in store order; prints
                                        json.dumps(store, indent=2, ensure_ascii=False) without a final newline
       credential_oracle.py proofs SET  stdin: JSON {"secret": text, "label": text, "now": n, "entries": [entry...]};
                                        prints one line per announced entry: "<encoding hex> <hmac hex>", the
                                        encoding made by python3-protobuf from the schema's descriptor set SET
       credential_oracle.py groups      stdin: JSON {"items": [[secret, name, peer_id], ...]}; prints the hex HMACs
"""
import base64
import binascii
import hashlib
import hmac
import json
import sys


def dump():
    items = json.load(sys.stdin)
    store = {}
    for credential_id, entry in items:
        store[credential_id] = entry
    sys.stdout.write(json.dumps(store, indent=2, ensure_ascii=False))


def load_message_class(set_path, name):
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
    fds = descriptor_pb2.FileDescriptorSet()
    with open(set_path, "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for proto in fds.file:
        pool.Add(proto)
    return message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName(name))


def proofs(set_path):
    request = json.load(sys.stdin)
    Credential = load_message_class(set_path, "peer_rpc.TrustedCredentialPubkey")
    for entry in request["entries"]:
        if not request["now"] < entry["expiry_unix"]:
            continue
        try:
            key = base64.b64decode(entry["pubkey"], validate=True)
        except binascii.Error:
            continue
        if len(key) != 32 or base64.b64encode(key).decode() != entry["pubkey"]:
            continue
        c = Credential(pubkey=key, groups=entry["groups"], allow_relay=entry["allow_relay"],
                       expiry_unix=entry["expiry_unix"], allowed_proxy_cidrs=entry["allowed_proxy_cidrs"],
                       reusable=entry["reusable"])
        encoding = c.SerializeToString(deterministic=True)
        tag = hmac.new(request["secret"].encode(), request["label"].encode() + encoding, hashlib.sha256).digest()
        print(encoding.hex(), tag.hex())


def groups():
    request = json.load(sys.stdin)
    for secret, name, peer_id in request["items"]:
        message = name.encode() + b"\x00" + peer_id.to_bytes(4, "big")
        print(hmac.new(secret.encode(), message, hashlib.sha256).hexdigest())


if __name__ == "__main__":
    {"dump": dump, "groups": groups}.get(sys.argv[1], lambda: proofs(sys.argv[2]))()
