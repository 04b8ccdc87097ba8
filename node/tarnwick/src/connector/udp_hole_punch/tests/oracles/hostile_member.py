#!/usr/bin/python3
"""A member of the network that asks a node's hole punchers to aim its sockets at places they must not, written on
Python's socket and struct modules and python3-protobuf over the node's schema set (tarnwick_rpc.py's loader and
RPC framing), as the peer-manager checks' raw_peer.py speaks to a node without secure mode: one TCP connection,
the legacy handshake (the network's name and secret digest), then every request a clear peer packet of type 8 to
the node (the network runs without its data encryption), answered by type 9.

usage: hostile_member.py HOST PORT SCHEMA_SET PYTHON_LIB NETWORK DIGEST_HEX OWN_OVERLAY FLOOD_SECONDS RATE

It prints one JSON report:
  "cases": per hostile request its name, method, the node's error text (or "ok" when it was served) and whether
           the text is one of those expected;
  "flood": FLOOD_SECONDS of select_punch_listener requests at RATE per second, sent without waiting for answers:
           the number sent, answered, served, refused as rate limited, and the seconds the sending took.
"""
import json
import os
import socket
import struct
import sys
import threading
import time

host, port, schema_set, python_lib, network, digest_hex, own_overlay = sys.argv[1:8]
flood_seconds, rate = float(sys.argv[8]), float(sys.argv[9])
sys.path.insert(0, python_lib)
from tarnwick_rpc import Schema, error_text  # noqa: E402

HANDSHAKE = 2
RPC_REQ, RPC_RESP = 8, 9
UDP, TCP = "UdpHolePunchRpc", "TcpHolePunchRpc"
# Method indices in schema order from 1.
SELECT, CONE, HARD, EASY, BOTH = 1, 2, 3, 4, 5
EXCHANGE = 1

schema = Schema(schema_set)
my_id = int.from_bytes(os.urandom(4), "little") | 1
sock = socket.create_connection((host, int(port)), timeout=20)
lock = threading.Lock()


def send_packet(to, ptype, payload):
    body = struct.pack("<IIBBBBI", my_id, to, ptype, 0, 1, 0, len(payload)) + payload
    with lock:
        sock.sendall(struct.pack("<I", len(body)) + body)


buffer = b""


def recv_packet():
    global buffer
    while True:
        if len(buffer) >= 4:
            (length,) = struct.unpack_from("<I", buffer)
            if len(buffer) >= 4 + length:
                frame, buffer = buffer[4:4 + length], buffer[4 + length:]
                frm, to, ptype, flags, _, _, _ = struct.unpack_from("<IIBBBBI", frame)
                return {"from": frm, "to": to, "type": ptype, "flags": flags, "payload": frame[16:]}
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("the node closed the connection")
        buffer += chunk


# The handshake of a network without secure mode: one HandshakeRequest each way (packet type 2).
Handshake = schema("peer_rpc.HandshakeRequest")
send_packet(0, HANDSHAKE, Handshake(magic=0xD1E1A5E1, my_peer_id=my_id, version=1, network_name=network,
                                    network_secret_digest=bytes.fromhex(digest_hex)).SerializeToString())
while True:
    p = recv_packet()
    if p["type"] == HANDSHAKE:
        break
answer = Handshake()
answer.ParseFromString(p["payload"])
node_id = answer.my_peer_id

# Replies by transaction id, read on a thread of their own.
RpcPacket, RpcRequest, RpcResponse = (schema("common." + n) for n in ("RpcPacket", "RpcRequest", "RpcResponse"))
replies, replied = {}, threading.Condition()
encrypted_replies = [0]


def reader():
    try:
        while True:
            p = recv_packet()
            if p["type"] != RPC_RESP:
                continue
            if p["flags"] & 1:
                encrypted_replies[0] += 1
                continue
            piece = RpcPacket()
            piece.ParseFromString(p["payload"])
            response = RpcResponse()
            response.ParseFromString(piece.body)
            with replied:
                replies[piece.transaction_id] = response
                replied.notify_all()
    except (SystemExit, OSError):
        with replied:
            replied.notify_all()


threading.Thread(target=reader, daemon=True).start()
next_tid = [1000]


def send_request(service, index, request):
    next_tid[0] += 1
    tid = next_tid[0]
    piece = RpcPacket(from_peer=my_id, to_peer=node_id, transaction_id=tid, is_request=True, total_pieces=1,
                      piece_idx=0,
                      body=RpcRequest(request=request.SerializeToString(), timeout_ms=5000).SerializeToString())
    d = piece.rpc_descriptor
    d.domain_name, d.service_name, d.proto_name, d.method_index = network, service, service, index
    send_packet(node_id, RPC_REQ, piece.SerializeToString())
    return tid


def wait_reply(tid, seconds=15):
    end = time.monotonic() + seconds
    with replied:
        while tid not in replies and time.monotonic() < end:
            replied.wait(end - time.monotonic())
        return replies.pop(tid, None)


def text_of(response):
    if response is None:
        return "no answer"
    return error_text(response.error) if response.HasField("error") else "ok"


def call(service, index, request):
    """The answer's text; a rate-limited answer is asked again after a second (the bucket refills at 1/s)."""
    for _ in range(30):
        answer = wait_reply(send_request(service, index, request))
        text = text_of(answer)
        if "rate limited" not in text:
            return text, answer
        time.sleep(1.1)
    return text, answer


def ip_value(text):
    return struct.unpack("!I", socket.inet_aton(text))[0]


def sockaddr(msg, ip, port_number):
    msg.ipv4.addr = ip_value(ip)
    msg.port = port_number


def v4(msg, ip):
    msg.addr = ip_value(ip)


# A listener of the node's own to name in the requests that need one.
text, answer = call(UDP, SELECT, schema("peer_rpc.SelectPunchListenerRequest")(force_new=False))
if answer is None or answer.HasField("error"):
    print(json.dumps({"error": "select_punch_listener failed: " + text}))
    sys.exit(1)
selected = schema("peer_rpc.SelectPunchListenerResponse")()
selected.ParseFromString(answer.response)
listener = selected.listener_mapped_addr

Cone = schema("peer_rpc.SendPunchPacketConeRequest")
Easy = schema("peer_rpc.SendPunchPacketEasySymRequest")
Hard = schema("peer_rpc.SendPunchPacketHardSymRequest")
Both = schema("peer_rpc.SendPunchPacketBothEasySymRequest")
TcpRequest = schema("peer_rpc.TcpHolePunchRequest")


def cone(ip, port_number, count=2, batches=5, interval=400):
    r = Cone(transaction_id=7, packet_count_per_batch=count, packet_batch_count=batches, packet_interval_ms=interval)
    r.listener_mapped_addr.CopyFrom(listener)
    sockaddr(r.dest_addr, ip, port_number)
    return r


def easy(ips, base=40000, count=50):
    r = Easy(transaction_id=7, base_port_num=base, max_port_num=count, is_incremental=True)
    r.listener_mapped_addr.CopyFrom(listener)
    for ip in ips:
        v4(r.public_ips.add(), ip)
    return r


def hard(ips):
    r = Hard(transaction_id=7, port_index=0, round=0)
    r.listener_mapped_addr.CopyFrom(listener)
    for ip in ips:
        v4(r.public_ips.add(), ip)
    return r


def both(ip, port_number, sockets=25):
    r = Both(udp_socket_count=sockets, transaction_id=7, dst_port_num=port_number, wait_time_ms=2000)
    v4(r.public_ip, ip)
    return r


def exchange(ip, port_number):
    r = TcpRequest()
    sockaddr(r.connector_mapped_addr, ip, port_number)
    return r


public = "198.51.100.250"  # no host has it: a served request would send there, not to a counted target
C, E, H, B = ("send_punch_packet_for_cone", "send_punch_packet_easy_sym", "try_punch_symmetric",
              "send_punch_packet_both_easy_sym")
# (name, service, method, request, the error texts one of which the answer must hold)
cases = [
    ("cone loopback", UDP, CONE, cone("127.0.0.1", 4000), [C + " destination not allowed"]),
    ("cone ssh on loopback", UDP, CONE, cone("127.0.0.1", 22), [C + " destination not allowed"]),
    ("cone unspecified", UDP, CONE, cone("0.0.0.0", 4000), [C + " dest_ip is malformed"]),
    ("cone multicast", UDP, CONE, cone("224.0.0.1", 4000), [C + " dest_ip is malformed"]),
    ("cone broadcast", UDP, CONE, cone("255.255.255.255", 4000), [C + " destination not allowed"]),
    ("cone own overlay", UDP, CONE, cone(own_overlay, 4000), [C + " destination not allowed"]),
    ("cone port 0", UDP, CONE, cone(public, 0), [C + " destination not allowed"]),
    ("cone over-limit counts", UDP, CONE, cone(public, 4000, 1000000, 1000000, 0), [C + " request over limits"]),
    ("easy loopback", UDP, EASY, easy(["127.0.0.1"]), [E + " destination not allowed"]),
    ("easy unspecified", UDP, EASY, easy(["0.0.0.0"]), [E + " destination not allowed"]),
    ("easy multicast", UDP, EASY, easy(["224.0.0.1"]), [E + " destination not allowed"]),
    ("easy broadcast", UDP, EASY, easy(["255.255.255.255"]), [E + " destination not allowed"]),
    ("easy own overlay", UDP, EASY, easy([own_overlay]), [E + " destination not allowed"]),
    ("easy five addresses", UDP, EASY, easy([public] * 5), [E + " request over limits: 5 public_ips (at most 4)"]),
    ("easy 2^32-1 ports", UDP, EASY, easy([public], 1000, 0xFFFFFFFF), [E + " invalid port range"]),
    ("hard loopback", UDP, HARD, hard(["127.0.0.1"]), [H + " destination not allowed"]),
    ("hard multicast", UDP, HARD, hard(["224.0.0.1"]), [H + " destination not allowed"]),
    ("both loopback", UDP, BOTH, both("127.0.0.1", 4000), [B + " destination not allowed"]),
    ("both broadcast", UDP, BOTH, both("255.255.255.255", 4000), [B + " destination not allowed"]),
    ("both own overlay", UDP, BOTH, both(own_overlay, 4000), [B + " destination not allowed"]),
    ("both port 0", UDP, BOTH, both(public, 0), [B + " destination not allowed"]),
    ("both 10^6 sockets", UDP, BOTH, both(public, 4000, 1000000), [B + " request over limits: udp_socket_count 1000000"]),
    ("both port 2^32-1", UDP, BOTH, both(public, 0xFFFFFFFF), [B + " request over limits"]),
    ("tcp connector ssh on loopback", TCP, EXCHANGE, exchange("127.0.0.1", 22),
     ["exchange_mapped_addr destination not allowed"]),
    ("tcp connector unspecified", TCP, EXCHANGE, exchange("0.0.0.0", 22),
     ["connector_mapped_addr is malformed", "exchange_mapped_addr destination not allowed"]),
    ("tcp connector broadcast", TCP, EXCHANGE, exchange("255.255.255.255", 22),
     ["connector_mapped_addr is malformed", "exchange_mapped_addr destination not allowed"]),
]
report = {"member": my_id, "node": node_id, "cases": []}
for name, service, index, request, expected in cases:
    text, _ = call(service, index, request)
    report["cases"].append({"name": name, "service": service, "method": index, "answer": text,
                            "as_expected": any(e in text for e in expected)})

# The flood: requests at RATE per second for FLOOD_SECONDS, answers collected afterwards.
tids = []
start = time.monotonic()
interval = 1.0 / rate
while time.monotonic() - start < flood_seconds:
    tids.append(send_request(UDP, SELECT, schema("peer_rpc.SelectPunchListenerRequest")(force_new=False)))
    wake = start + len(tids) * interval
    pause = wake - time.monotonic()
    if pause > 0:
        time.sleep(pause)
took = time.monotonic() - start
# Answers come in order; all of them within 20 s of the last request.
deadline = time.monotonic() + 20
answers = [text_of(wait_reply(t, max(0.0, deadline - time.monotonic()))) for t in tids]
report["flood"] = {"sent": len(tids), "answered": sum(a != "no answer" for a in answers),
                   "served": sum(a == "ok" for a in answers),
                   "rate_limited": sum("punch request rate limited" in a for a in answers),
                   "other": sorted({a for a in answers if a != "ok" and "rate limited" not in a}),
                   "seconds": round(took, 2)}
report["encrypted_replies"] = encrypted_replies[0]
print(json.dumps(report))
sys.stdout.flush()
sock.close()
