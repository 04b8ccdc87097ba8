# TXT answers as dnspython reads them: for each case, the wire answer in hex and the character-strings of each of
# its TXT records in answer order (JSON, bytes as Latin-1 text), one case a line, tab-separated.
import json
import struct

import dns.message
import dns.rdatatype


def answer(records):
    head = struct.pack(">HHHHHH", 0x1234, 0x8180, 1, len(records), 0, 0)
    question = b"\x04peer\x04test\x00" + struct.pack(">HH", 16, 1)
    body = b""
    for strings in records:
        data = b"".join(bytes([len(s)]) + s for s in strings)
        body += b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, len(data)) + data
    return head + question + body


cases = [
    [[b"tcp://10.0.0.1:11010 udp://10.0.0.1:11010", b"second"], [b"other"]],
    [[], [b"tcp://10.0.0.1:11010"]],
    [[b"", b"tcp://10.0.0.1:11010"]],
    [[b"tcp://10.0.0.2:1"], [], [b"tcp://10.0.0.3:1"]],
    [[]],
]
for records in cases:
    wire = answer(records)
    message = dns.message.from_wire(wire)
    read = [[s.decode("latin-1") for s in rr.strings]
            for rrset in message.answer if rrset.rdtype == dns.rdatatype.TXT for rr in rrset]
    print(wire.hex() + "\t" + json.dumps(read))
