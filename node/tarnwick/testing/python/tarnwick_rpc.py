"""A management client of a node's RPC servers for the tests, written with Debian's python3-protobuf over the
node's schema set (the descriptor set protoc writes, tarnwick_schema.pb), independent of the node's own code.

Wire: over TCP every frame is a 4-byte little-endian length, then the 16-byte peer header (from u32, to u32, packet
type u8, flags u8, forward counter u8, reserved u8, payload length u32, little-endian), then the payload. A request
is a packet of type 8 whose payload is a common.RpcPacket piece; a reply is of type 9. The pieces of one message
share the transaction id; piece 0 (and every piece of an uncompressed body) names the method in rpc_descriptor.
The joined body is a common.RpcRequest (request bytes, timeout) or a common.RpcResponse (response bytes or an
rpc_error.Error). Replies compressed with zstd (compression_info.algo 2) are opened with the zstd command.
"""
import itertools
import re
import socket
import struct
import subprocess

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

RPC_REQ = 8
RPC_RESP = 9
PIECE_BODY = 1000  # body bytes per piece: with its envelope a piece stays within the node's 1248 encoded bytes


def snake_case(name):
    """The method name of the node's tables for a schema name: "ListNetworkInstance" -> "list_network_instance"."""
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


class Schema:
    """The message classes of the node's schema set, by full name ("api.manage.RunNetworkInstanceRequest")."""

    def __init__(self, path):
        files = descriptor_pb2.FileDescriptorSet()
        with open(path, "rb") as f:
            files.ParseFromString(f.read())
        self.pool = descriptor_pool.DescriptorPool()
        for proto in files.file:
            self.pool.Add(proto)
        self.factory = message_factory.MessageFactory(self.pool)

    def __call__(self, name):
        return self.factory.GetPrototype(self.pool.FindMessageTypeByName(name))

    def method_names(self, service):
        """The methods of a service ("api.instance.PeerManageRpc") in schema order, which is index order from 1."""
        return [snake_case(m.name) for m in self.pool.FindServiceByName(service).methods]

    def method(self, service, name):
        """(index, request class, response class) of one method, named as in the node's tables."""
        desc = self.pool.FindServiceByName(service)
        for index, m in enumerate(desc.methods, start=1):
            if snake_case(m.name) == name:
                return index, self(m.input_type.full_name), self(m.output_type.full_name)
        raise KeyError("%s has no method %s" % (service, name))


def error_text(error):
    """The caller's text of an rpc_error.Error, in the node's words."""
    kind = error.WhichOneof("error_kind")
    if kind == "execute_error":
        return "Execution error: " + error.execute_error.error_message
    if kind == "invalid_method_index":
        e = error.invalid_method_index
        return "Invalid method index: %d, service: %s" % (e.method_index, e.service_name)
    if kind == "invalid_service":
        return "Invalid service name: " + error.invalid_service.service_name
    if kind == "proto_decode_error":
        return "Decode error"
    if kind == "malformat_rpc_packet":
        return "Invalid packet: " + error.malformat_rpc_packet.error_message
    if kind == "timeout":
        return "Timeout: " + error.timeout.error_message
    if kind == "other_error":
        return "Execution error: " + error.other_error.error_message
    return "unknown error kind %r" % kind


class RpcFailed(Exception):
    def __init__(self, error):
        super().__init__(error_text(error))
        self.error = error
        self.text = error_text(error)


class Client:
    """One connection to a stand-alone RPC server (the management portal) on `host`:`port`."""

    def __init__(self, schema, port, host="127.0.0.1", timeout=30, from_peer=1, to_peer=0):
        self.schema = schema
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""
        self.from_peer, self.to_peer = from_peer, to_peer
        self.transactions = itertools.count(1)

    def close(self):
        self.sock.close()

    def send_frame(self, packet_type, payload):
        header = struct.pack("<IIBBBBI", self.from_peer, self.to_peer, packet_type, 0, 1, 0, len(payload))
        self.sock.sendall(struct.pack("<I", len(header) + len(payload)) + header + payload)

    def recv_frame(self):
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack_from("<I", self.buffer)
                if len(self.buffer) >= 4 + length:
                    frame = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    return struct.unpack_from("<IIBBBBI", frame), frame[16:]
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.buffer += chunk

    def call_raw(self, service, index, request_bytes, domain="", timeout_ms=5000, proto=None):
        """The reply's common.RpcResponse to method `index` of `service` given the request message's bytes."""
        RpcPacket, RpcRequest = self.schema("common.RpcPacket"), self.schema("common.RpcRequest")
        txid = next(self.transactions)
        envelope = RpcRequest(request=request_bytes, timeout_ms=timeout_ms)
        body = envelope.SerializeToString()
        chunks = [body[i:i + PIECE_BODY] for i in range(0, len(body), PIECE_BODY)] or [b""]
        for i, chunk in enumerate(chunks):
            piece = RpcPacket(from_peer=self.from_peer, to_peer=self.to_peer, transaction_id=txid, is_request=True,
                              total_pieces=len(chunks), piece_idx=i, body=chunk)
            d = piece.rpc_descriptor
            d.domain_name, d.service_name, d.proto_name, d.method_index = domain, service, proto or service, index
            self.send_frame(RPC_REQ, piece.SerializeToString())
        return self.read_reply(txid)

    def read_reply(self, txid):
        RpcPacket, RpcResponse = self.schema("common.RpcPacket"), self.schema("common.RpcResponse")
        slots, first = {}, None
        while first is None or len(slots) < max(first.total_pieces, 1):
            (_, _, packet_type, _, _, _, _), payload = self.recv_frame()
            if packet_type != RPC_RESP:
                continue
            piece = RpcPacket()
            piece.ParseFromString(payload)
            if piece.transaction_id != txid:
                continue
            slots[piece.piece_idx] = piece
            if piece.piece_idx == 0:
                first = piece
        body = b"".join(slots[i].body for i in sorted(slots))
        if first.HasField("compression_info") and first.compression_info.algo == 2:
            body = subprocess.run(["zstd", "-q", "-d", "-c"], input=body, capture_output=True, check=True).stdout
        response = RpcResponse()
        response.ParseFromString(body)
        return response

    def call(self, full_service, method, request=None, domain="", timeout_ms=5000, **fields):
        """The decoded response of `method` of `full_service` ("api.manage.WebClientService"); the request is a
        message or built from `fields`. Raises RpcFailed with the node's error."""
        index, Request, Response = self.schema.method(full_service, method)
        if request is None:
            request = Request(**{k: v for k, v in fields.items() if v is not None})
        service = full_service.rsplit(".", 1)[1]
        reply = self.call_raw(service, index, request.SerializeToString(), domain=domain, timeout_ms=timeout_ms)
        if reply.HasField("error"):
            raise RpcFailed(reply.error)
        response = Response()
        response.ParseFromString(reply.response)
        return response


def uuid_message(schema, text):
    """The common.UUID of an id text: four 32-bit parts, most significant first."""
    import uuid
    n = uuid.UUID(text).int
    return schema("common.UUID")(**{"part%d" % (i + 1): (n >> (96 - 32 * i)) & 0xFFFFFFFF for i in range(4)})


def uuid_text(message):
    import uuid
    n = 0
    for part in (message.part1, message.part2, message.part3, message.part4):
        n = (n << 32) | part
    return str(uuid.UUID(int=n))
