"""scapy's side of the reassembler checks.

  fragments.py split SIZE PIECE SEED   a UDP datagram of SIZE payload bytes from 10.144.0.7:4000 to 10.77.0.5:53,
                                       cut by scapy's fragment() into pieces of PIECE bytes, printed as hex lines in
                                       a shuffled order (SEED), then a last line "datagram <hex>" (UDP header and
                                       payload, as reassembly must give it)
  fragments.py read                    IPv4 packets as hex lines on stdin (a composer's output); for each, whether
                                       scapy finds the header checksum right, then flags, offset, id, ttl, proto,
                                       src, dst, total length; then "whole <hex>" of scapy's defragment() of them
"""
import random
import sys

from scapy.layers.inet import IP, UDP, defragment, fragment

mode = sys.argv[1]
if mode == "split":
    size, piece, seed = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    payload = bytes(rng.randrange(256) for _ in range(size))
    pkt = IP(src="10.144.0.7", dst="10.77.0.5", id=0x1234) / UDP(sport=4000, dport=53) / payload
    pkt = IP(bytes(pkt))
    pieces = [bytes(p) for p in fragment(pkt, fragsize=piece)]
    rng.shuffle(pieces)
    for p in pieces:
        print(p.hex())
    print("datagram", bytes(pkt[UDP]).hex())
elif mode == "read":
    packets = []
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        raw = bytes.fromhex(line)
        pkt = IP(raw)
        rebuilt = IP(raw)
        del rebuilt.chksum
        rebuilt = IP(bytes(rebuilt))
        ok = "ok" if rebuilt.chksum == pkt.chksum else "bad"
        print(ok, str(pkt.flags), pkt.frag, pkt.id, pkt.ttl, pkt.proto, pkt.src, pkt.dst, pkt.len)
        packets.append(pkt)
    whole = defragment(packets)
    print("whole", bytes(whole[0].payload).hex() if len(whole) == 1 else "none")
