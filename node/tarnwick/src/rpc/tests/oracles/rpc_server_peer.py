#!/usr/bin/python3
"""An RPC server written with Debian's python3-protobuf (records from the node's schema set) and the zstd command,
answering a node's RPC client over TCP with replies cut, compressed and sometimes spoiled by its own rules.

usage: rpc_server_peer.py SCHEMA_SET PORT

Connects to 127.0.0.1:PORT, where the node's client runs over the accepted tunnel. Framing: a 4-byte little-endian
length, the 16-byte peer header, the payload (see rpc_peer.py). Each request's common.Url text says how to answer:
  plain:<t>       one piece without compression info, the response common.Url <t>
  announce:<a>    the response "announced" with compression info {None, <a>} (what this side accepts)
  zstd            the response "z" x 3000, compressed by the zstd command (a frame without its size), {Zstd, Zstd}
  pieces          the response "pieces" + "abc" x 1000 in pieces of 500 bytes, sent last first, then piece 0 again
  algo7           compression info {7, Zstd}          badzstd   {Zstd, Zstd} over bytes that are no zstd frame
  notresponse     a body that is no RpcResponse       silent    no answer at all
  other_txid      the answer under another transaction id
  request_first   a request piece under the call's id (in a packet of type 9) first, then the answer "after request"
  err_<kind>      an RpcResponse whose error is: index (invalid_method_index "S", 300), none (no kind), timeout
                  ("Elapsed(())"), service (invalid_service "X"), malformat ("m"), other ("o"), decode, encode
Every request is recorded; when the client closes the connection the records are printed as one JSON list: per
request its transaction id, pieces, compression info, descriptor, timeout_ms and text.
"""
import json
import socket
import struct
import sys

# The schema loader, the packet types and the zstd command are the client peer's, beside this file.
from rpc_peer import RPC_REQ, RPC_RESP, classes, zstd


def recv_frame(sock, buffer):
    while True:
        if len(buffer) >= 4:
            (length,) = struct.unpack_from("<I", buffer)
            if len(buffer) >= 4 + length:
                return buffer[4:4 + length], buffer[4 + length:]
        chunk = sock.recv(65536)
        if not chunk:
            return None, buffer
        buffer += chunk


def send_payload(sock, from_peer, to_peer, packet_type, payload):
    frame = struct.pack("<IIBBBBI", from_peer, to_peer, packet_type, 0, 1, 0, len(payload)) + payload
    sock.sendall(struct.pack("<I", len(frame)) + frame)


def answer(get, sock, request_packet, text):
    RpcPacket, RpcResponse, Url = get("common.RpcPacket"), get("common.RpcResponse"), get("common.Url")
    response = RpcResponse()
    info = None
    body = None
    txid = request_packet.transaction_id
    is_request = False
    if text.startswith("plain:"):
        response.response = Url(url=text[len("plain:"):]).SerializeToString()
    elif text.startswith("announce:"):
        response.response = Url(url="announced").SerializeToString()
        info = (1, int(text[len("announce:"):]))
    elif text == "zstd":
        response.response = Url(url="z" * 3000).SerializeToString()
        body, info = zstd(response.SerializeToString()), (2, 2)
    elif text == "pieces":
        response.response = Url(url="pieces" + "abc" * 1000).SerializeToString()
        info = (1, 2)
    elif text == "algo7":
        response.response = Url(url="x").SerializeToString()
        info = (7, 2)
    elif text == "badzstd":
        body, info = bytes(range(1, 13)), (2, 2)
    elif text == "notresponse":
        body = b"\xff\xff"
    elif text == "silent":
        return
    elif text == "other_txid":
        response.response = Url(url="elsewhere").SerializeToString()
        txid += 1000
    elif text == "request_first":
        response.response = Url(url="after request").SerializeToString()
        is_request = True
    elif text.startswith("err_"):
        kind = text[len("err_"):]
        error = response.error
        if kind == "index":
            error.invalid_method_index.service_name = "S"
            error.invalid_method_index.method_index = 300
        elif kind == "none":
            error.SetInParent()
        elif kind == "timeout":
            error.timeout.error_message = "Elapsed(())"
        elif kind == "service":
            error.invalid_service.service_name = "X"
        elif kind == "malformat":
            error.malformat_rpc_packet.error_message = "m"
        elif kind == "other":
            error.other_error.error_message = "o"
        elif kind == "decode":
            error.proto_decode_error.SetInParent()
        elif kind == "encode":
            error.proto_encode_error.SetInParent()
    if body is None:
        body = response.SerializeToString()
    # Pieces of at most 1000 bytes of body: a TCP frame of the node holds at most 2000 bytes.
    size = 500 if text == "pieces" else 1000
    chunks = [body[i:i + size] for i in range(0, len(body), size)] or [b""]
    pieces = []
    for i, chunk in enumerate(chunks):
        p = RpcPacket()
        p.from_peer = request_packet.to_peer
        p.to_peer = request_packet.from_peer
        p.transaction_id = txid
        p.is_request = False
        p.total_pieces = len(chunks)
        p.piece_idx = i
        p.trace_id = request_packet.trace_id
        p.body = chunk
        p.rpc_descriptor.CopyFrom(request_packet.rpc_descriptor)
        if i == 0 and info is not None:
            p.compression_info.algo, p.compression_info.accepted_algo = info
        pieces.append(p.SerializeToString())
    if is_request:
        stray = RpcPacket()
        stray.CopyFrom(RpcPacket.FromString(pieces[0]))
        stray.is_request = True
        # In a packet of type 9, so that it reaches the client, which must see that it is a request.
        send_payload(sock, stray.from_peer, stray.to_peer, RPC_RESP, stray.SerializeToString())
    if text == "pieces":
        pieces = pieces[::-1] + [pieces[0]]
    for piece in pieces:
        send_payload(sock, request_packet.to_peer, request_packet.from_peer, RPC_RESP, piece)


def main():
    get = classes(sys.argv[1])
    RpcPacket, RpcRequest, Url = get("common.RpcPacket"), get("common.RpcRequest"), get("common.Url")
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=30)
    buffer = b""
    partial = {}
    records = []
    while True:
        frame, buffer = recv_frame(sock, buffer)
        if frame is None:
            break
        if frame[8] != RPC_REQ:
            continue
        piece = RpcPacket.FromString(frame[16:])
        slots = partial.setdefault(piece.transaction_id, {})
        slots[piece.piece_idx] = piece
        first = slots.get(0)
        if first is None or len(slots) < first.total_pieces:
            continue
        del partial[piece.transaction_id]
        body = b"".join(slots[i].body for i in sorted(slots))
        algo = first.compression_info.algo if first.HasField("compression_info") else None
        if algo == 2:
            body = zstd(body, decompress=True)
        request = RpcRequest.FromString(body)
        text = Url.FromString(request.request).url
        d = first.rpc_descriptor
        records.append({
            "txid": first.transaction_id,
            "pieces": len(slots),
            "descriptor_on_every_piece": all(p.HasField("rpc_descriptor") for p in slots.values()),
            "compression_info": [first.compression_info.algo, first.compression_info.accepted_algo]
            if first.HasField("compression_info") else None,
            "descriptor": [d.domain_name, d.service_name, d.proto_name, d.method_index],
            "timeout_ms": request.timeout_ms,
            "text": text[:40],
        })
        answer(get, sock, first, text)
    print(json.dumps(records))


if __name__ == "__main__":
    main()
