#!/usr/bin/python3
"""A UDP tunnel listener written with the standard library only, for the connector's burst test.

  udp_burst_peer.py PORT_FILE COUNT

Binds a free port on 127.0.0.1 and writes it to PORT_FILE, answers the first SYN with its SACK, then takes COUNT
datagrams and prints one JSON object: the SYN's conn_id and, for each datagram in arrival order, its length, its
header fields, the bytes after the header (hex) and the port it came from. Before printing it sends the connector
two data datagrams with the right conn_id, "from stranger" from another socket and then "from peer" from its own.
"""
import json
import os
import socket
import struct
import sys


def header(conn_id, msg_type, length):
    return struct.pack("<IBBH", conn_id, msg_type, 0, length)


def data(conn_id, text):
    body = bytes(16) + text.encode()  # a zeroed peer header, then the payload
    return header(conn_id, 3, len(body)) + body


def main():
    port_file, count = sys.argv[1], int(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind(("127.0.0.1", 0))
    s.settimeout(20)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(tmp, port_file)

    while True:
        syn, connector = s.recvfrom(65536)
        if len(syn) == 16 and syn[4] == 1:
            break
    conn_id, _, _, _ = struct.unpack("<IBBH", syn[:8])
    s.sendto(header(conn_id, 2, 8) + syn[8:16], connector)

    out = {"conn_id": conn_id, "datagrams": []}
    for _ in range(count):
        d, source = s.recvfrom(65536)
        cid, msg_type, padding, length = struct.unpack("<IBBH", d[:8])
        out["datagrams"].append({"len": len(d), "conn_id": cid, "msg_type": msg_type, "header_len": length,
                                 "body": d[8:].hex(), "from_port": source[1]})

    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.1", 0))
    stranger.sendto(data(conn_id, "from stranger"), connector)
    s.sendto(data(conn_id, "from peer"), connector)
    out["connector_port"] = connector[1]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
