"""Route synchronisation messages built and read by python3-protobuf from the node's descriptor set.

  route_oracle.py <schema.pb> request <sender> <version> [<secret> <expiry>]
                                                            -> hex of a SyncRouteInfoRequest whose one record (of
                                                               the sender) carries unknown field 30 = b"hello"; with
                                                               a secret, the record also vouches for the credential
                                                               key b"k" * 32 (valid until <expiry>, Unix seconds)
                                                               whose credential carries unknown field 30 = b"hi",
                                                               its proof an HMAC-SHA256 under the secret over
                                                               "tarnwick-credential-proof" and the credential's bytes
  route_oracle.py <schema.pb> unknown                       stdin: hex of a RoutePeerInfo -> "30 hello" per field
  route_oracle.py <schema.pb> decode                        stdin: hex of a SyncRouteInfoRequest -> JSON with the
                                                               sender, record ids and the connection sets rebuilt
                                                               from the bitmap
  route_oracle.py <schema.pb> bitmaps                       -> JSON list of bitmaps (n = 0..9, odd sizes, short
                                                               ones) with the connection sets python means
"""
import hashlib
import hmac
import json
import random
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory


def classes(path):
    fds = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for proto in fds.file:
        pool.Add(proto)
    factory = message_factory.MessageFactory(pool)
    return lambda name: factory.GetPrototype(pool.FindMessageTypeByName(name))


def rows_of(peer_ids, bitmap):
    n = len(peer_ids)
    rows = {}
    for i in range(n):
        rows[str(peer_ids[i])] = sorted(peer_ids[j] for j in range(n)
                                        if (bitmap[(i * n + j) // 8] >> ((i * n + j) % 8)) & 1)
    return rows


def main():
    get = classes(sys.argv[1])
    command = sys.argv[2]
    if command == "request":
        sender, version = int(sys.argv[3]), int(sys.argv[4])
        Info = get("peer_rpc.RoutePeerInfo")
        record = Info(peer_id=sender, version=version, peer_route_id=424242, hostname="py")
        if len(sys.argv) > 6:
            secret, expiry = sys.argv[5].encode(), int(sys.argv[6])
            credential = get("peer_rpc.TrustedCredentialPubkey")(pubkey=b"k" * 32, expiry_unix=expiry)
            credential_bytes = credential.SerializeToString() + b"\xf2\x01\x02hi"  # field 30
            proof = record.trusted_credential_pubkeys.add()
            proof.credential.ParseFromString(credential_bytes)
            proof.credential_hmac = hmac.new(secret, b"tarnwick-credential-proof" + credential_bytes,
                                             hashlib.sha256).digest()
        raw = record.SerializeToString() + b"\xf2\x01\x05hello"  # field 30, length-delimited
        request = get("peer_rpc.SyncRouteInfoRequest")(my_peer_id=sender, my_session_id=99, is_initiator=False)
        request.peer_infos.items.add().ParseFromString(raw)
        print(request.SerializeToString().hex())
    elif command == "unknown":
        record = get("peer_rpc.RoutePeerInfo")()
        record.ParseFromString(bytes.fromhex(sys.stdin.read().strip()))
        for u in record.UnknownFields():
            print(u.field_number, bytes(u.data).decode())
    elif command == "decode":
        request = get("peer_rpc.SyncRouteInfoRequest")()
        request.ParseFromString(bytes.fromhex(sys.stdin.read().strip()))
        out = {"my_peer_id": request.my_peer_id, "records": [i.peer_id for i in request.peer_infos.items],
               "versions": [i.version for i in request.peer_infos.items]}
        if request.WhichOneof("conn_info") == "conn_bitmap":
            ids = [p.peer_id for p in request.conn_bitmap.peer_ids]
            out["bitmap_bytes"] = len(request.conn_bitmap.bitmap)
            out["rows"] = rows_of(ids, request.conn_bitmap.bitmap)
        print(json.dumps(out, sort_keys=True))
    elif command == "bitmaps":
        rng = random.Random(16)
        cases = []
        for n in list(range(0, 10)) + [13, 17]:
            ids = sorted(rng.sample(range(1, 1000), n))
            rows = {p: sorted(q for q in ids if rng.random() < 0.4) for p in ids}
            bits = bytearray((n * n + 7) // 8)
            for i, p in enumerate(ids):
                for j, q in enumerate(ids):
                    if q in rows[p]:
                        bits[(i * n + j) // 8] |= 1 << ((i * n + j) % 8)
            bm = get("peer_rpc.RouteConnBitmap")()
            for p in ids:
                bm.peer_ids.add(peer_id=p, version=1)
            bm.bitmap = bytes(bits)
            cases.append({"hex": bm.SerializeToString().hex(), "ok": True,
                          "rows": {str(p): rows[p] for p in ids}})
            if n > 0:
                bm.bitmap = bytes(bits[:-1])
                cases.append({"hex": bm.SerializeToString().hex(), "ok": False, "rows": {}})
        print(json.dumps(cases))


main()
