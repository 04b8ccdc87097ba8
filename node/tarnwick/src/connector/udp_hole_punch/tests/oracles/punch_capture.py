#!/usr/bin/python3
"""Decodes a pcap file (Ethernet or Linux cooked captures, as tcpdump writes them) with the standard library only
and prints, as JSON:
  "punches": every UDP datagram whose payload is 24 bytes with type byte 5 at offset 4 (the hole-punch datagram):
             src, dst, sport, dport, tid (little-endian u32 at offset 0), len (u16 at offset 6);
  "packets": the number of IPv4 packets, "large": those longer than LARGE bytes (default 900) with their src/dst,
  "udp_to": per destination address, the UDP datagrams sent to it,
  "udp": every UDP datagram as [time (seconds since the epoch), src, dst, payload length].
usage: punch_capture.py FILE [LARGE]"""
import json
import socket
import struct
import sys

path = sys.argv[1]
large_limit = int(sys.argv[2]) if len(sys.argv) > 2 else 900
with open(path, "rb") as f:
    data = f.read()
if len(data) < 24:
    sys.exit("no pcap header")
magic = data[:4]
if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
    endian = "<"
elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
    endian = ">"
else:
    sys.exit("not a pcap file")
(linktype,) = struct.unpack(endian + "I", data[20:24])
offset = 24
punches, large, udp_to, udp = [], [], {}, []
packets = 0
while offset + 16 <= len(data):
    sec, frac, caplen, _ = struct.unpack(endian + "IIII", data[offset:offset + 16])
    when = sec + frac / (1e9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e6)
    frame = data[offset + 16:offset + 16 + caplen]
    offset += 16 + caplen
    if linktype == 1:  # Ethernet
        if len(frame) < 14 or struct.unpack("!H", frame[12:14])[0] != 0x0800:
            continue
        ip = frame[14:]
    elif linktype == 113:  # Linux cooked v1
        if len(frame) < 16 or struct.unpack("!H", frame[14:16])[0] != 0x0800:
            continue
        ip = frame[16:]
    elif linktype == 276:  # Linux cooked v2
        if len(frame) < 20 or struct.unpack("!H", frame[0:2])[0] != 0x0800:
            continue
        ip = frame[20:]
    else:
        sys.exit("link type %d not decoded" % linktype)
    if len(ip) < 20 or ip[0] >> 4 != 4:
        continue
    packets += 1
    ihl = (ip[0] & 0x0F) * 4
    (total,) = struct.unpack("!H", ip[2:4])
    src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
    if total > large_limit:
        large.append({"src": src, "dst": dst, "len": total, "proto": ip[9]})
    if ip[9] != 17 or len(ip) < ihl + 8:
        continue
    sport, dport, ulen = struct.unpack("!HHH", ip[ihl:ihl + 6])
    payload = ip[ihl + 8:ihl + ulen]
    udp_to[dst] = udp_to.get(dst, 0) + 1
    udp.append([round(when, 6), src, dst, len(payload)])
    if len(payload) == 24 and payload[4] == 5:
        (tid,) = struct.unpack("<I", payload[0:4])
        (plen,) = struct.unpack("<H", payload[6:8])
        punches.append({"src": src, "dst": dst, "sport": sport, "dport": dport, "tid": tid, "len": plen})
print(json.dumps({"punches": punches, "packets": packets, "large": large, "udp_to": udp_to, "udp": udp}))
