#!/usr/bin/python3
"""STUN messages read and written by Debian's python3-aioice, for the codec's interop test.

  stun_oracle.py parse HEX...   one JSON object per message: method, class, transaction id, attributes in order
                                (addresses as [ip, port]); aioice keeps the last of duplicate attributes.
  stun_oracle.py build          one line per sample message aioice builds: NAME HEX
"""
import json
import sys

from aioice import stun

TID = bytes.fromhex("74776e6b00000000deadbeef")


def as_json(value):
    if isinstance(value, tuple):
        return [value[0], value[1]]
    if isinstance(value, bytes):
        return value.hex()
    return value


def parse(hex_messages):
    for text in hex_messages:
        message = stun.parse_message(bytes.fromhex(text))
        print(json.dumps({
            "method": int(message.message_method),
            "class": message.message_class.name,
            "transaction_id": message.transaction_id.hex(),
            "attributes": [[name, as_json(value)] for name, value in message.attributes.items()],
        }))


def build():
    samples = []
    request = stun.Message(stun.Method.BINDING, stun.Class.REQUEST, transaction_id=TID)
    request.attributes["CHANGE-REQUEST"] = 0x06
    request.attributes["USERNAME"] = "alice:bob"
    request.attributes["PRIORITY"] = 0x6E0001FF
    samples.append(("request_change_both", request))

    port_only = stun.Message(stun.Method.BINDING, stun.Class.REQUEST, transaction_id=TID)
    port_only.attributes["CHANGE-REQUEST"] = 0x02
    samples.append(("request_change_port", port_only))

    v4 = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=TID)
    v4.attributes["XOR-MAPPED-ADDRESS"] = ("198.51.100.7", 40000)
    v4.attributes["MAPPED-ADDRESS"] = ("198.51.100.7", 40000)
    v4.attributes["OTHER-ADDRESS"] = ("203.0.113.9", 3479)
    v4.attributes["RESPONSE-ORIGIN"] = ("203.0.113.8", 3478)
    v4.attributes["SOFTWARE"] = "aioice oracle"
    samples.append(("response_v4", v4))

    v6 = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=TID)
    v6.attributes["XOR-MAPPED-ADDRESS"] = ("2001:db8::1:2", 51000)
    v6.attributes["CHANGED-ADDRESS"] = ("2001:db8::3", 3479)
    v6.attributes["SOURCE-ADDRESS"] = ("2001:db8::4", 3478)
    samples.append(("response_v6", v6))

    for name, message in samples:
        print(name, bytes(message).hex())


if __name__ == "__main__":
    if sys.argv[1] == "parse":
        parse(sys.argv[2:])
    elif sys.argv[1] == "build":
        build()
    else:
        sys.exit("unknown command " + sys.argv[1])
