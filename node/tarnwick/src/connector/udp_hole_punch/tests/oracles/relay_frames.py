#!/usr/bin/python3
"""Reads a pcap file of a relay's interface (Ethernet, as tcpdump writes it) with the standard library only, joins
each TCP stream from its SYN (a capture started before the connections), cuts the streams into the peers' frames (a
4-byte little-endian length, then the 16-byte peer header: from u32, to u32, packet type u8, ...) and prints, as
JSON, the frames whose sender and receiver are the two given peers (either way round), each with the capture time
of its first byte relative to T0 (seconds since the epoch), and the number of frames seen in all.
usage: relay_frames.py FILE PEER_A PEER_B T0"""
import json
import socket
import struct
import sys

path, peer_a, peer_b, t0 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
with open(path, "rb") as f:
    data = f.read()
if len(data) < 24 or data[:4] not in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
    sys.exit("not a little-endian pcap file")
nano = data[:4] == b"\x4d\x3c\xb2\xa1"
(linktype,) = struct.unpack("<I", data[20:24])
if linktype != 1:
    sys.exit("link type %d not decoded" % linktype)
streams = {}  # flow -> {"isn": n, "pieces": {offset: (time, bytes)}}
offset = 24
while offset + 16 <= len(data):
    sec, frac, caplen, _ = struct.unpack("<IIII", data[offset:offset + 16])
    frame = data[offset + 16:offset + 16 + caplen]
    offset += 16 + caplen
    when = sec + frac / (1e9 if nano else 1e6)
    if len(frame) < 34 or struct.unpack("!H", frame[12:14])[0] != 0x0800:
        continue
    ip = frame[14:]
    if ip[9] != 6:
        continue
    ihl = (ip[0] & 0x0F) * 4
    (total,) = struct.unpack("!H", ip[2:4])
    tcp = ip[ihl:total]
    if len(tcp) < 20:
        continue
    sport, dport, seq = struct.unpack("!HHI", tcp[0:8])
    flags = tcp[13]
    body = tcp[(tcp[12] >> 4) * 4:]
    flow = (socket.inet_ntoa(ip[12:16]), sport, socket.inet_ntoa(ip[16:20]), dport)
    if flags & 0x02:  # SYN: the stream starts after it
        streams[flow] = {"isn": (seq + 1) & 0xFFFFFFFF, "pieces": {}}
        continue
    if flow not in streams or not body:
        continue
    rel = (seq - streams[flow]["isn"]) & 0xFFFFFFFF
    streams[flow]["pieces"].setdefault(rel, (when, body))

relayed, frames = [], 0
for flow, s in streams.items():
    stream, times, at = b"", [], 0
    for rel in sorted(s["pieces"]):
        when, body = s["pieces"][rel]
        if rel > at:
            break  # a gap: the rest of the stream was not captured
        piece = body[at - rel:]
        stream += piece
        times.append((at, when))
        at += len(piece)

    def time_of(pos):
        best = times[0][1]
        for start, when in times:
            if start <= pos:
                best = when
        return best

    pos = 0
    while pos + 4 + 16 <= len(stream):
        (length,) = struct.unpack("<I", stream[pos:pos + 4])
        if length < 16:
            break
        sender, receiver = struct.unpack("<II", stream[pos + 4:pos + 12])
        packet_type = stream[pos + 12]
        frames += 1
        if {sender, receiver} == {peer_a, peer_b}:
            relayed.append({"t": round(time_of(pos) - t0, 3), "from": sender, "to": receiver, "type": packet_type,
                            "flow": "%s:%d>%s:%d" % flow})
        pos += 4 + length
print(json.dumps({"frames": frames, "relayed": relayed}))
