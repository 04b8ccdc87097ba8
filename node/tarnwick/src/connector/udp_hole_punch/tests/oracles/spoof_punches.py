#!/usr/bin/python3
"""A third host on the lab's internet that copies hole-punch datagrams it overhears, written with Debian's
python3-scapy: for every 24-byte UDP datagram of type 5 seen on IFACE between two other hosts, it sends three
datagrams with the same transaction id (fresh random bodies) to the same destination address and port from its own
address MY_ADDR. Runs SECONDS, then prints JSON: the datagrams overheard, the spoofs sent, the tids copied.
usage: spoof_punches.py IFACE MY_ADDR SECONDS"""
import json
import os
import struct
import sys

from scapy.all import IP, UDP, Raw, conf, send, sniff  # noqa: E402

iface, me, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
conf.verb = 0
overheard, sent, tids = 0, 0, set()


def copy(packet):
    global overheard, sent
    if IP not in packet or UDP not in packet or packet[IP].src == me or packet[IP].dst == me:
        return
    payload = bytes(packet[UDP].payload)
    if len(payload) != 24 or payload[4] != 5:
        return
    overheard += 1
    (tid,) = struct.unpack("<I", payload[:4])
    tids.add(tid)
    for _ in range(3):
        forged = payload[:8] + os.urandom(16)
        send(IP(src=me, dst=packet[IP].dst) / UDP(sport=40404, dport=packet[UDP].dport) / Raw(forged), iface=iface)
        sent += 1


sniff(iface=iface, filter="udp", prn=copy, store=False, timeout=seconds)
print(json.dumps({"overheard": overheard, "sent": sent, "tids": sorted(tids)}))
