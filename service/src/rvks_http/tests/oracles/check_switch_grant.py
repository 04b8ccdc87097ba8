"""Checks switch-grant request bodies, written independently of the service (hashlib, PyNaCl, json).

usage: check_switch_grant.py VERIFIER_LABEL SIGNATURE_LABEL PUBLIC_KEY_HEX CODE
Reads one request body per line on stdin; prints one JSON line per body:
{"keys": [member names in order], "verifier_ok": bool, "signature_ok": bool, "timestamp": text}"""
import base64
import hashlib
import json
import sys

import nacl.exceptions
import nacl.signing

verifier_label, signature_label, public_hex, code = sys.argv[1:5]
key = nacl.signing.VerifyKey(bytes.fromhex(public_hex))
code_hash = base64.b64encode(hashlib.sha256(code.encode()).digest())
expected_verifier = base64.b64encode(hashlib.sha256(verifier_label.encode() + b"\0" + code_hash).digest()).decode()
for line in sys.stdin:
    pairs = json.loads(line, object_pairs_hook=lambda items: items)
    body = dict(pairs)
    message = b"\0".join([signature_label.encode(), body["id"].encode(), body["switch_code_verifier"].encode(),
                          body["timestamp"].encode()])
    try:
        key.verify(message, base64.b64decode(body["signature"], validate=True))
        signed = True
    except nacl.exceptions.BadSignatureError:
        signed = False
    print(json.dumps({"keys": [k for k, _ in pairs], "verifier_ok": body["switch_code_verifier"] == expected_verifier,
                      "signature_ok": signed, "timestamp": body["timestamp"],
                      "code_absent": code not in line}))
