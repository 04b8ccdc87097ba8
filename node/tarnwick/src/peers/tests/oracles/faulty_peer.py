"""A peer written with Debian's dissononce (Noise) and python3-protobuf (records) that runs one handshake with a
node over TCP and gets one thing wrong on purpose, named by FAULT; "none" gets nothing wrong. Framing as in
python_peer.py: a 4-byte little-endian length, the 16-byte peer header, the payload.

As initiator (the node answers as server):
  none, short_frame (a 12-byte frame), msg1_no_conn_id (msg1 without a_conn_id, msg3 echoing none),
  msg3_echo_without_msg1_id, msg3_no_b_echo, msg3_bad_proof, msg3_no_proof, other_network_no_proof,
  other_network_proof, close_at_once (ends its sending half before msg1), close_after_msg2 (ends it once msg2 has
  come), stall_after_msg2 (sends nothing more), half_msg3 (the first half of msg3's frame, then nothing),
  legacy_short_digest (a HandshakeRequest whose digest is 31 bytes), legacy_odd_magic
  (magic 0 and version 7, the node's digest), legacy_other_digest (magic 0, version 7, another digest); these two
  report the node's answer
As responder (the node dials as client):
  none, msg2_no_echo, msg2_other_echo, msg2_action_3, msg2_role_hint_2, msg2_bad_proof, msg2_not_a_record,
  msg2_tampered, msg2_too_long (a frame over the TCP limit of 2000 bytes), msg2_short_root,
  msg2_after_other_packets (a ping and a msg3 before msg2), close_after_msg1 (ends its sending half once msg1
  has come), legacy_after_other_packets (for a node without
  secure mode: a ping, a record with a 31-byte digest, then the right record), legacy_silent (for a node without
  secure mode: reads the node's record and answers nothing)
After its last message the peer reads until the node closes the connection (at most 10 s) and prints a JSON
report: whether the node's msg2 echoed an a_conn_id ("msg2_echo", initiator only), whether the node closed the
connection ("closed") and how many bytes it sent before that ("bytes_after").

usage: faulty_peer.py PORT initiator|responder PROTO_DIR STATIC_PRIVATE_HEX MY_ID NETWORK SECRET DIGEST_HEX FAULT
"""
import json
import os
import socket
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_peer import (HANDSHAKE_MSG1, HANDSHAKE_MSG2, HANDSHAKE_MSG3, PING, PROLOGUE, header,  # noqa: E402
                         load_records, proof, recv_packet, send_packet, uuid_parts)

from dissononce.cipher.chachapoly import ChaChaPolyCipher  # noqa: E402
from dissononce.dh.x25519.private import PrivateKey  # noqa: E402
from dissononce.dh.x25519.x25519 import X25519DH  # noqa: E402
from dissononce.hash.sha256 import SHA256Hash  # noqa: E402
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern  # noqa: E402
from dissononce.processing.impl.cipherstate import CipherState  # noqa: E402
from dissononce.processing.impl.handshakestate import HandshakeState  # noqa: E402
from dissononce.processing.impl.symmetricstate import SymmetricState  # noqa: E402

HANDSHAKE = 2


def main():
    port, role, proto_dir, static_hex, my_id, network, secret, digest_hex, fault = sys.argv[1:10]
    with tempfile.TemporaryDirectory(prefix="faultypeer-") as generated:
        pb = load_records(proto_dir, generated)
        sock = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        report = run(sock, role, pb, static_hex, int(my_id), network, secret, bytes.fromhex(digest_hex), fault)
        report["closed"], report["bytes_after"] = wait_closed(sock)
        print(json.dumps(report))


def wait_closed(sock):
    """Reads until the node closes the connection: whether it did within the time-out, and how many bytes came."""
    got = 0
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return True, got
            got += len(chunk)
    except ConnectionResetError:
        return True, got
    except socket.timeout:
        return False, got


def legacy_record(pb, my_id, network, digest):
    return pb.HandshakeRequest(magic=0xd1e1a5e1, my_peer_id=my_id, version=1, network_name=network,
                               network_secret_digest=digest).SerializeToString()


def run(sock, role, pb, static_hex, my_id, network, secret, digest, fault):
    report = {}
    if fault == "legacy_short_digest":
        send_packet(sock, my_id, 0, HANDSHAKE, legacy_record(pb, my_id, network, digest[:31]))
        return report
    if fault in ("legacy_odd_magic", "legacy_other_digest"):
        sent = digest if fault == "legacy_odd_magic" else bytes(reversed(digest))
        record = pb.HandshakeRequest(magic=0, my_peer_id=my_id, version=7, network_name=network,
                                     network_secret_digest=sent)
        send_packet(sock, my_id, 0, HANDSHAKE, record.SerializeToString())
        p = recv_packet(sock)
        answer = pb.HandshakeRequest.FromString(p["payload"])
        report.update(answer_type=p["type"], answer_to=p["to"], answer_magic=answer.magic,
                      answer_version=answer.version, answer_id=answer.my_peer_id,
                      answer_digest=answer.network_secret_digest.hex())
        return report
    if fault == "legacy_silent":
        while recv_packet(sock)["type"] != HANDSHAKE:
            pass
        return report
    if fault == "legacy_after_other_packets":
        while recv_packet(sock)["type"] != HANDSHAKE:
            pass
        send_packet(sock, my_id, 0, PING, struct.pack("<I", 1))
        send_packet(sock, my_id, 0, HANDSHAKE, legacy_record(pb, my_id, network, digest[:31]))
        send_packet(sock, my_id, 0, HANDSHAKE, legacy_record(pb, my_id, network, digest))
        return report

    dh = X25519DH()
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    state.initialize(XXHandshakePattern(), role == "initiator", PROLOGUE,
                     s=dh.generate_keypair(PrivateKey(bytes.fromhex(static_hex))))
    h = lambda: state.symmetricstate.get_handshake_hash()  # noqa: E731

    def write(payload, ptype, to, tamper=False, half=False):
        buf = bytearray()
        state.write_message(payload, buf)
        if tamper:
            buf[-1] ^= 1
        if half:
            body = header(my_id, to, ptype, len(buf), 0) + bytes(buf)
            frame = struct.pack("<I", len(body)) + body
            sock.sendall(frame[:len(frame) // 2])
            return
        send_packet(sock, my_id, to, ptype, bytes(buf))

    def read(expected_type, cls):
        while True:
            p = recv_packet(sock)
            if p["type"] == expected_type:
                break
        out = bytearray()
        state.read_message(p["payload"], out)
        m = cls()
        m.ParseFromString(bytes(out))
        return p["from"], m

    if role == "initiator":
        if fault == "short_frame":
            # A frame of 12 bytes, shorter than a peer header: the TCP framing's error ends the wait.
            sock.sendall(struct.pack("<I", 12) + b"\x07" * 12)
            return report
        if fault == "close_at_once":
            sock.shutdown(socket.SHUT_WR)
            return report
        m1 = pb.PeerConnNoiseMsg1Pb(version=1, a_network_name=network, client_encryption_algorithm="aes-gcm")
        with_id = fault not in ("msg1_no_conn_id", "msg3_echo_without_msg1_id")
        if with_id:
            uuid_parts(m1.a_conn_id, os.urandom(16))
        write(m1.SerializeToString(), HANDSHAKE_MSG1, 0)
        node_id, m2 = read(HANDSHAKE_MSG2, pb.PeerConnNoiseMsg2Pb)
        report["msg2_echo"] = m2.HasField("a_conn_id_echo")
        if fault == "close_after_msg2":
            sock.shutdown(socket.SHUT_WR)
            return report
        if fault == "stall_after_msg2":
            return report
        h2 = h()
        m3 = pb.PeerConnNoiseMsg3Pb(secret_digest=digest)
        if with_id:
            m3.a_conn_id_echo.CopyFrom(m1.a_conn_id)
        elif fault == "msg3_echo_without_msg1_id":
            uuid_parts(m3.a_conn_id_echo, os.urandom(16))
        if fault != "msg3_no_b_echo":
            m3.b_conn_id_echo.CopyFrom(m2.b_conn_id)
        if fault == "msg3_bad_proof":
            m3.secret_proof_32 = os.urandom(32)
        elif fault == "other_network_proof":
            m3.secret_proof_32 = b"\x01" * 32
        elif fault not in ("msg3_no_proof", "other_network_no_proof"):
            m3.secret_proof_32 = proof(secret, h2)
        write(m3.SerializeToString(), HANDSHAKE_MSG3, node_id, half=fault == "half_msg3")
        return report

    node_id, m1 = read(HANDSHAKE_MSG1, pb.PeerConnNoiseMsg1Pb)
    if fault == "close_after_msg1":
        sock.shutdown(socket.SHUT_WR)
        return report
    h1 = h()
    if fault == "msg2_after_other_packets":
        send_packet(sock, my_id, node_id, PING, struct.pack("<I", 1))
        send_packet(sock, my_id, node_id, HANDSHAKE_MSG3, b"\x00" * 64)
    root = os.urandom(31 if fault == "msg2_short_root" else 32)
    padding = " " * 3000 if fault == "msg2_too_long" else ""
    m2 = pb.PeerConnNoiseMsg2Pb(b_network_name=network, role_hint=2 if fault == "msg2_role_hint_2" else 1,
                                action=3 if fault == "msg2_action_3" else 2, b_session_generation=1,
                                root_key_32=root, initial_epoch=0,
                                secret_proof_32=os.urandom(32) if fault == "msg2_bad_proof" else proof(secret, h1),
                                server_encryption_algorithm="aes-gcm" + padding)
    uuid_parts(m2.b_conn_id, os.urandom(16))
    if fault == "msg2_other_echo":
        uuid_parts(m2.a_conn_id_echo, os.urandom(16))
    elif fault != "msg2_no_echo":
        m2.a_conn_id_echo.CopyFrom(m1.a_conn_id)
    payload = m2.SerializeToString()
    if fault == "msg2_not_a_record":
        payload = b"\xff\xff\xff"
    write(payload, HANDSHAKE_MSG2, node_id, tamper=fault == "msg2_tampered")
    return report


if __name__ == "__main__":
    main()
