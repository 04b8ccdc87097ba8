"""scapy's side of the ICMP proxy checks.

  icmp_packets.py request DST TYPE ID SEQ SIZE FRAG   an ICMP message of TYPE from 10.144.0.7 to DST with SIZE data
                                                      bytes (byte i = i % 251) as hex lines: whole, or cut by
                                                      fragment() into pieces of FRAG bytes when FRAG > 0
  icmp_packets.py replies                             IPv4 packets as hex lines on stdin, put together by
                                                      defragment(); per datagram "<src> <dst> <ip ok|bad> <type>
                                                      <code> <id> <seq> <icmp checksum ok|bad> <data ok|bad> <data
                                                      length> <pieces>"
"""
import sys

from scapy.layers.inet import ICMP, IP, defragment, fragment


def data(size):
    return bytes(i % 251 for i in range(size))


mode = sys.argv[1]
if mode == "request":
    dst, typ, ident, seq, size, frag = sys.argv[2], *map(int, sys.argv[3:8])
    pkt = IP(bytes(IP(src="10.144.0.7", dst=dst, id=99) / ICMP(type=typ, id=ident, seq=seq) / data(size)))
    for p in ([bytes(f) for f in fragment(pkt, fragsize=frag)] if frag > 0 else [bytes(pkt)]):
        print(p.hex())
else:
    packets = [IP(bytes.fromhex(line.strip())) for line in sys.stdin if line.strip()]
    ip_ok = "ok"
    for p in packets:
        q = IP(bytes(p))
        del q.chksum
        if IP(bytes(q)).chksum != p.chksum:
            ip_ok = "bad"
    groups = {}
    for p in packets:
        groups.setdefault(p.id, []).append(p)
    for ident in groups:
        whole = defragment(groups[ident])[0]
        raw = bytes(whole.payload)
        icmp = ICMP(raw)
        check = ICMP(raw)
        del check.chksum
        ok = "ok" if ICMP(bytes(check)).chksum == icmp.chksum else "bad"
        body = raw[8:]
        print(whole.src, whole.dst, ip_ok, icmp.type, icmp.code, icmp.id, icmp.seq, ok,
              "ok" if body == data(len(body)) else "bad", len(body), len(groups[ident]))
