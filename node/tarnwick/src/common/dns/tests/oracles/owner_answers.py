# Answers whose records are not all the question's, as dnspython's resolver takes them: for each case, the record
# type asked for, the wire answer in hex and, tab-separated, the records that answer the question (JSON: TXT
# records as lists of their strings, SRV records as [priority, weight, port, target text]), one case a line. A
# record answers when it is of the question's class and owned by the question's name or by a name that the
# answer's CNAME records lead to; an answer without such records is dnspython's NoAnswer, written [].
import json

import dns.message
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.resolver
import dns.rrset

Q = "peer.test."


def message(rdtype, records):
    """records: (owner, class, type, text) in answer order."""
    query = dns.message.make_query(Q, rdtype)
    reply = dns.message.make_response(query)
    for owner, rdclass, rtype, text in records:
        reply.answer.append(dns.rrset.from_text(owner, 60, rdclass, rtype, text))
    return reply


def answered(rdtype, reply):
    wire = reply.to_wire()
    read = dns.message.from_wire(wire)
    try:
        answer = dns.resolver.Answer(dns.name.from_text(Q), dns.rdatatype.from_text(rdtype), dns.rdataclass.IN, read)
        rrset = list(answer)
    except dns.resolver.NoAnswer:
        rrset = []
    if rdtype == "TXT":
        out = [[s.decode("latin-1") for s in rr.strings] for rr in rrset]
    else:
        out = [[rr.priority, rr.weight, rr.port, rr.target.to_text()] for rr in rrset]
    return wire.hex() + "\t" + json.dumps(out)


IN, CH = "IN", "CH"
txt_cases = [
    [("other.test.", IN, "TXT", '"tcp://10.66.0.1:1"')],
    [(Q, IN, "TXT", '"tcp://10.0.0.1:1"'), ("other.test.", IN, "TXT", '"tcp://10.66.0.1:1"')],
    [("other.test.", IN, "TXT", '"tcp://10.66.0.1:1"'), (Q, IN, "TXT", '"tcp://10.0.0.1:1" "second"')],
    [(Q, IN, "CNAME", "alias.test."), ("alias.test.", IN, "TXT", '"tcp://10.0.0.2:1"')],
    [("alias.test.", IN, "TXT", '"tcp://10.0.0.2:1"'), ("other.test.", IN, "TXT", '"tcp://10.66.0.1:1"'),
     (Q, IN, "CNAME", "alias.test.")],
    [(Q, IN, "CNAME", "a1.test."), ("a1.test.", IN, "CNAME", "A2.Test."), ("a2.test.", IN, "TXT", '"tcp://10.0.0.3:1"')],
    [("PEER.Test.", IN, "TXT", '"tcp://10.0.0.4:1"')],
    [("other.test.", IN, "CNAME", Q), (Q, IN, "TXT", '"tcp://10.0.0.5:1"')],
    [(Q, CH, "TXT", '"tcp://10.66.0.2:1"'), (Q, IN, "TXT", '"tcp://10.0.0.6:1"')],
    [(Q, IN, "TXT", '"tcp://10.0.0.7:1"'), (Q, IN, "TXT", '"tcp://10.0.0.8:1"')],
]
srv_cases = [
    [("other.test.", IN, "SRV", "10 5 4001 evil.test.")],
    [("other.test.", IN, "SRV", "10 5 4001 evil.test."), (Q, IN, "SRV", "10 5 4002 node.test.")],
    [(Q, IN, "CNAME", "alias.test."), ("alias.test.", IN, "SRV", "0 1 4003 node.test."),
     ("other.test.", IN, "SRV", "10 5 4001 evil.test.")],
    [(Q, IN, "SRV", "1 2 4004 a.test."), (Q, IN, "SRV", "3 4 4005 b.test.")],
]
for records in txt_cases:
    print("TXT\t" + answered("TXT", message("TXT", records)))
for records in srv_cases:
    print("SRV\t" + answered("SRV", message("SRV", records)))
