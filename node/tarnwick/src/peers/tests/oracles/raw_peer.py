"""A raw peer of the node's own network without secure mode, written on Python's socket and struct modules and
python3-protobuf (records) with Debian's zstd program for compressed payloads: frames of a 4-byte little-endian
length, then the 16-byte peer header and the payload.

After the legacy handshake (one HandshakeRequest each way, packet type 2) it sends, in order: a data packet naming
the node as its sender, a compression bomb (4 MiB of zeros in one frame, header length 100), a compressed packet
with an unknown tail, a packet for another peer whose forward counter is 8, a packet of an unknown type, a plain
data packet ("still here"), a ping (waits for the pong) and last a frame over the TCP limit. It prints a JSON
report: the node's id, whether the pong came, whether the node closed the tunnel after the oversized frame.

usage: raw_peer.py PORT PROTO_DIR MY_ID NETWORK DIGEST_HEX
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_peer import load_records, recv_packet, send_packet  # noqa: E402

HANDSHAKE, DATA, PING, PONG = 2, 1, 4, 5
FLAG_COMPRESSED = 0x10


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, capture_output=True, check=True).stdout


def send_raw(sock, frm, to, ptype, payload, flags=0, plen=None, counter=1):
    body = struct.pack("<IIBBBBI", frm, to, ptype, flags, counter, 0, len(payload) if plen is None else plen) + payload
    sock.sendall(struct.pack("<I", len(body)) + body)


def main():
    port, proto_dir, my_id, network, digest_hex = sys.argv[1:6]
    my_id = int(my_id)
    with tempfile.TemporaryDirectory(prefix="rawpeer-") as generated:
        pb = load_records(proto_dir, generated)
        sock = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
        request = pb.HandshakeRequest(magic=0xd1e1a5e1, my_peer_id=my_id, version=1, network_name=network,
                                      network_secret_digest=bytes.fromhex(digest_hex))
        send_packet(sock, my_id, 0, HANDSHAKE, request.SerializeToString())
        while True:
            p = recv_packet(sock)
            if p["type"] == HANDSHAKE:
                break
        answer = pb.HandshakeRequest()
        answer.ParseFromString(p["payload"])
        node = answer.my_peer_id
        report = {"node_id": node}

        send_raw(sock, node, node, DATA, b"own-id" * 4)
        bomb = zstd(b"\0" * (4 * 1024 * 1024))
        assert len(bomb) < 1900, len(bomb)
        send_raw(sock, my_id, node, DATA, bomb + b"\x01", FLAG_COMPRESSED, 100)
        send_raw(sock, my_id, node, DATA, zstd(b"t" * 300) + b"\x07", FLAG_COMPRESSED, 300)
        send_raw(sock, my_id, 77, 3, b"route", counter=8)
        send_raw(sock, my_id, node, 99, b"unknown")
        send_raw(sock, my_id, node, DATA, b"still here")
        send_raw(sock, my_id, node, PING, struct.pack("<I", 42))
        report["pong"] = False
        while True:
            p = recv_packet(sock)
            if p["type"] == PONG:
                report["pong"] = True
                break
        send_raw(sock, my_id, node, DATA, b"x" * 3000)
        closed = False
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    closed = True
                    break
        except (ConnectionResetError, socket.timeout):
            closed = True
        report["closed_after_oversized"] = closed
        print(json.dumps(report))


main()
