# SRV answers as dnspython writes and reads them: for each case, the wire answer in hex and, tab-separated, every
# SRV record of it in answer order as [priority, weight, port, target text] (JSON), one case a line. A label with a
# space is left out: c-ares writes the space as it is where dnspython writes "\032", and neither text is a URL host.
import json
import dns.message
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.rrset
from dns.rdtypes.IN.SRV import SRV

def answer(records):
    q = dns.message.make_query("_tarnwick._tcp.peer.test.", "SRV")
    r = dns.message.make_response(q)
    owner = dns.name.from_text("_tarnwick._tcp.peer.test.")
    rrs = dns.rrset.RRset(owner, dns.rdataclass.IN, dns.rdatatype.SRV)
    for prio, weight, port, target in records:
        rrs.add(SRV(dns.rdataclass.IN, dns.rdatatype.SRV, prio, weight, port, target), 60)
    if records:
        r.answer.append(rrs)
    return r.to_wire()

T = dns.name.from_text
cases = [
    [(10, 5, 11010, T("Node-A.Peer.TEST."))],
    [(0, 0, 11010, dns.name.root)],
    [(1, 2, 3, dns.name.Name([b"a.b", b"test", b""]))],
    [(1, 2, 3, dns.name.Name([b"a\\b", b"test", b""]))],
    [(1, 2, 3, dns.name.Name([b"a@b", b"test", b""]))],
    [(1, 2, 3, dns.name.Name([b"a%41", b"test", b""]))],
    [(1, 2, 3, dns.name.Name([b"\xc3\xbc", b"test", b""]))],
    [(65535, 65535, 65535, T("peer.test."))],
    [(7, 0, 1, T("x.test.")), (8, 0, 2, T("y.test."))],
]
for records in cases:
    wire = answer(records)
    msg = dns.message.from_wire(wire)
    read = [[rr.priority, rr.weight, rr.port, rr.target.to_text()] for rrset in msg.answer
            if rrset.rdtype == dns.rdatatype.SRV for rr in rrset]
    print(wire.hex() + "\t" + json.dumps(read))
