#!/usr/bin/python3
"""A management client written with Debian's python3-protobuf (records from the node's schema set) and the zstd
command (compression), speaking the RPC envelope to a node's stand-alone RPC server over TCP.

usage: rpc_peer.py SCHEMA_SET PORT

Framing: a 4-byte little-endian length, the 16-byte peer header (from u32, to u32, type u8, flags u8, forward
counter u8, reserved u8, len u32, little-endian), the payload. Requests are packets of type 8 whose payload is an
RpcPacket; the envelope is cut and compressed here by this client's own rules, independent of the node's.

Reads one JSON case per line on standard input:
  {"name", "from", "to", "header_from" (default "from"), "txid", "trace", "domain", "service", "proto"
   (default "service"), "method", "url" (the echo request's text, "url_times" times over) or "body_hex" (raw
   RpcRequest bytes), "timeout_ms", "request_descriptor" (a service name put into RpcRequest.descriptor), "info":
   null (no compression info) or [algo, accepted], "zstd" (compress the RpcRequest with the zstd command), "piece_size"
   (cut the body into pieces of this many bytes), "reverse" (send the pieces last first), "total_pieces" (written
   into every piece instead of the real count), "type" (the header's packet type, default 8), "expect_reply"}
A case that expects no reply is followed by an echo of its own (transaction id + 1) to show that nothing came.

Prints one JSON object per case: the reply's pieces as they came ("pieces": header fields, encoded size, which
fields each piece carries), the merged reply ("reply": envelope fields, compression info, the RpcResponse with its
error as a dict and the response as a common.Url text), and "unanswered" for a case that expected no reply.
"""
import json
import socket
import struct
import subprocess
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.json_format import MessageToDict

RPC_REQ = 8
RPC_RESP = 9


def classes(path):
    fds = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for proto in fds.file:
        pool.Add(proto)
    factory = message_factory.MessageFactory(pool)
    return lambda name: factory.GetPrototype(pool.FindMessageTypeByName(name))


def zstd(data, decompress=False):
    args = ["zstd", "-q", "-c"] + (["-d"] if decompress else [])
    done = subprocess.run(args, input=data, capture_output=True, check=True)
    return done.stdout


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""

    def send(self, from_peer, to_peer, packet_type, payload):
        header = struct.pack("<IIBBBBI", from_peer, to_peer, packet_type, 0, 1, 0, len(payload))
        frame = header + payload
        self.sock.sendall(struct.pack("<I", len(frame)) + frame)

    def recv(self):
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack_from("<I", self.buffer)
                if len(self.buffer) >= 4 + length:
                    frame = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    return frame
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.buffer += chunk


def request_pieces(get, case):
    RpcPacket, RpcRequest, Url = get("common.RpcPacket"), get("common.RpcRequest"), get("common.Url")
    if "body_hex" in case:
        body = bytes.fromhex(case["body_hex"])
    else:
        request = RpcRequest()
        request.request = Url(url=case["url"] * case.get("url_times", 1)).SerializeToString()
        request.timeout_ms = case.get("timeout_ms", 2000)
        if "request_descriptor" in case:
            other = request.rpc_descriptor
            other.domain_name = "elsewhere"
            other.service_name = other.proto_name = case["request_descriptor"]
            other.method_index = 9
        body = request.SerializeToString()
    if case.get("zstd"):
        body = zstd(body)
    size = case.get("piece_size") or max(len(body), 1)
    chunks = [body[i:i + size] for i in range(0, len(body), size)] or [b""]
    info = case.get("info")
    pieces = []
    for i, chunk in enumerate(chunks):
        p = RpcPacket()
        p.from_peer = case["from"]
        p.to_peer = case["to"]
        p.transaction_id = case["txid"]
        p.is_request = True
        p.total_pieces = case.get("total_pieces", len(chunks))
        p.piece_idx = i
        p.trace_id = case.get("trace", 0)
        p.body = chunk
        # Every piece names the method when the body goes uncompressed, as the node's own pieces do.
        if i == 0 or not case.get("zstd"):
            d = p.rpc_descriptor
            d.domain_name = case.get("domain", "")
            d.service_name = case["service"]
            d.proto_name = case.get("proto", case["service"])
            d.method_index = case["method"]
        if i == 0 and info is not None:
            p.compression_info.algo = info[0]
            p.compression_info.accepted_algo = info[1]
        pieces.append(p.SerializeToString())
    return pieces[::-1] if case.get("reverse") else pieces


def read_reply(get, conn, txid):
    """The pieces of the reply to `txid`, as they came, and the merged RpcPacket."""
    RpcPacket = get("common.RpcPacket")
    pieces, slots, first = [], {}, None
    while True:
        frame = conn.recv()
        f, t, ptype, flags, counter, reserved, length = struct.unpack_from("<IIBBBBI", frame)
        payload = frame[16:]
        p = RpcPacket()
        p.ParseFromString(payload)
        if p.transaction_id != txid:
            pieces.append({"stray_txid": p.transaction_id})
            continue
        pieces.append({
            "header": [f, t, ptype, flags, counter, reserved, length == len(payload)],
            "encoded": len(payload),
            "descriptor": p.HasField("rpc_descriptor"),
            "compression_info": p.HasField("compression_info"),
            "total_pieces": p.total_pieces,
            "piece_idx": p.piece_idx,
        })
        slots[p.piece_idx] = p
        if p.piece_idx == 0:
            first = p
        if first is not None and len(slots) == max(first.total_pieces, 1):
            break
    whole = RpcPacket()
    whole.CopyFrom(first)
    whole.body = b"".join(slots[i].body for i in sorted(slots))
    return pieces, whole


def describe(get, whole):
    RpcResponse, Url = get("common.RpcResponse"), get("common.Url")
    body = whole.body
    algo = whole.compression_info.algo if whole.HasField("compression_info") else None
    if algo == 2:
        body = zstd(body, decompress=True)
    response = RpcResponse()
    response.ParseFromString(body)
    out = {
        "from_peer": whole.from_peer,
        "to_peer": whole.to_peer,
        "is_request": whole.is_request,
        "trace_id": whole.trace_id,
        "descriptor": MessageToDict(whole.rpc_descriptor, preserving_proto_field_name=True)
        if whole.HasField("rpc_descriptor") else None,
        "compression_info": [whole.compression_info.algo, whole.compression_info.accepted_algo]
        if whole.HasField("compression_info") else None,
        "has_runtime": response.runtime_us > 0,
    }
    if response.HasField("error"):
        out["error"] = MessageToDict(response.error, preserving_proto_field_name=True)
    else:
        url = Url()
        url.ParseFromString(response.response)
        out["url"] = url.url
    return out


def main():
    get = classes(sys.argv[1])
    conn = Connection(int(sys.argv[2]))
    for line in sys.stdin:
        case = json.loads(line)
        for piece in request_pieces(get, case):
            conn.send(case.get("header_from", case["from"]), case["to"], case.get("type", RPC_REQ), piece)
        result = {"name": case["name"]}
        if case.get("expect_reply", True):
            pieces, whole = read_reply(get, conn, case["txid"])
            result["pieces"] = pieces
            result["reply"] = describe(get, whole)
        else:
            follow = {"from": case["header_from"] if "header_from" in case else case["from"], "to": case["to"],
                      "txid": case["txid"] + 1, "service": "TestService", "method": 1, "url": "after"}
            for piece in request_pieces(get, follow):
                conn.send(follow["from"], follow["to"], RPC_REQ, piece)
            pieces, whole = read_reply(get, conn, follow["txid"])
            result["unanswered"] = all("stray_txid" not in p for p in pieces) and \
                describe(get, whole).get("url") == "after"
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
