"""Reads IPv4 packets as hex lines on stdin; for each writes whether scapy finds both checksums right, then the
addresses and ports: "ok|bad ok|bad src:sport dst:dport"."""
import sys

from scapy.layers.inet import IP, TCP


def check(raw):
    pkt = IP(raw)
    tcp = pkt[TCP]
    ip_sum, tcp_sum = pkt.chksum, tcp.chksum
    rebuilt = IP(raw)
    del rebuilt.chksum
    del rebuilt[TCP].chksum
    rebuilt = IP(bytes(rebuilt))
    ip_ok = "ok" if rebuilt.chksum == ip_sum else "bad"
    tcp_ok = "ok" if rebuilt[TCP].chksum == tcp_sum else "bad"
    return f"{ip_ok} {tcp_ok} {pkt.src}:{tcp.sport} {pkt.dst}:{tcp.dport}"


for line in sys.stdin:
    line = line.strip()
    if line:
        print(check(bytes.fromhex(line)))
