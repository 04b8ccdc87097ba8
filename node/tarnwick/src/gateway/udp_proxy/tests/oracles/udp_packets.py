"""scapy's side of the UDP proxy checks.

  udp_packets.py request SIZE SPORT DPORT DST FRAG   one IPv4/UDP packet from 10.144.0.7:SPORT to DST:DPORT with SIZE
                                                     payload bytes (byte i = i % 251), as hex lines: whole, or cut
                                                     by fragment() into pieces of FRAG bytes when FRAG > 0
  udp_packets.py replies                             answer packets as hex lines on stdin, put together by
                                                     defragment(); prints per datagram "<src>:<sport> <dst>:<dport>
                                                     <ip checksums ok|bad> <udp checksum ok|bad> <payload ok|bad>
                                                     <payload length> <id> <pieces>"
"""
import sys

from scapy.layers.inet import IP, UDP, defragment, fragment


def payload(size):
    return bytes(i % 251 for i in range(size))


mode = sys.argv[1]
if mode == "request":
    size, sport, dport, dst, frag = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
    pkt = IP(bytes(IP(src="10.144.0.7", dst=dst, id=77) / UDP(sport=sport, dport=dport) / payload(size)))
    pieces = [bytes(p) for p in fragment(pkt, fragsize=frag)] if frag > 0 else [bytes(pkt)]
    for p in pieces:
        print(p.hex())
elif mode == "replies":
    packets = [IP(bytes.fromhex(line.strip())) for line in sys.stdin if line.strip()]
    ip_ok = "ok"
    for p in packets:
        q = IP(bytes(p))
        del q.chksum
        if IP(bytes(q)).chksum != p.chksum:
            ip_ok = "bad"
    by_id = {}
    for p in packets:
        by_id.setdefault(p.id, []).append(p)
    for ident in sorted(by_id):
        group = by_id[ident]
        whole = defragment(group)[0]
        udp = whole[UDP]
        raw = bytes(udp)
        check = UDP(raw)
        given = check.chksum
        del check.chksum
        rebuilt = IP(bytes(IP(src=whole.src, dst=whole.dst) / check))
        udp_ok = "ok" if rebuilt[UDP].chksum == given else "bad"
        data = bytes(udp.payload)
        print(f"{whole.src}:{udp.sport} {whole.dst}:{udp.dport} {ip_ok} {udp_ok} "
              f"{'ok' if data == payload(len(data)) else 'bad'} {len(data)} {ident} {len(group)}")
