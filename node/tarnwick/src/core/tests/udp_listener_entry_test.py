#!/usr/bin/python3
"""A UDP listener of a running tarnwick-core, from outside with Python's standard library: the node started with
udp://0.0.0.0:PORT also listens on its [::] twin, and both answer on the wire as the tunnel's peers and the node's
own STUN client and hole-punch requests expect (exact SACK bytes, STUN answers read with our own XOR, punch
datagrams from the listener's port), and stay silent on what they refuse (a short SYN, a STUN request without the
node's marker, a STUN response, a short hole-punch request)."""
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

from line_watch import LineWatch
from signal_ready import wait_until_it_catches

NODE = sys.argv.pop(1)
COOKIE = 0x2112A442
MARKED_TID = bytes.fromhex("74776e6b000000000a0b0c0d")
QUIET = 0.3  # how long a refused datagram is given to be answered all the same
LOADED = 30.0  # how long one step of the node (its start, its listeners, an answer, its end) may take under load


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("0.0.0.0", 0))
        port = probe.getsockname()[1]
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe6:
        probe6.bind(("::", port))  # free on both families
    return port


def udp_socket(family, host):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((host, 0))
    return s


def receive(s, wait=LOADED):
    s.settimeout(wait)
    try:
        data, source = s.recvfrom(65536)
        return data, source[1]
    except socket.timeout:
        return None, None


def stun_request(tid, message_type=0x0001):
    return struct.pack("!HHI", message_type, 0, COOKIE) + tid


def xor_mapped(answer):
    """(ip text, port) of the only attribute of a STUN answer, an XOR-MAPPED-ADDRESS, or None."""
    kind, length = struct.unpack("!HH", answer[20:24])
    if kind != 0x0020 or len(answer) != 24 + length:
        return None
    value = answer[24:24 + length]
    key = struct.pack("!I", COOKIE) + answer[8:20]
    raw = bytes(a ^ b for a, b in zip(value[4:], key))
    port = struct.unpack("!H", value[2:4])[0] ^ (COOKIE >> 16)
    family = socket.AF_INET if value[1] == 1 else socket.AF_INET6
    return socket.inet_ntop(family, raw), port


def hole_punch_request(kind, target_ip, target_port):
    family = socket.AF_INET if kind == 6 else socket.AF_INET6
    payload = socket.inet_pton(family, target_ip) + struct.pack("<H", target_port)
    return struct.pack("<IBBH", 0, kind, 0, len(payload)) + payload


class UdpListenerOfTheProgram(unittest.TestCase):
    def test_both_families_answer_and_refuse_as_the_tunnel_does(self):
        port = free_udp_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
        proc = subprocess.Popen([NODE, "-l", "udp://0.0.0.0:%d" % port, "--network-name", "n", "--rpc-portal", "0",
                                 "--console-log-level", "info"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            err = LineWatch(proc.stderr)
            # The listeners are bound on the instance's thread, after the process is up: a datagram sent before
            # then meets a closed port.
            err.wait_for(["new listener added listener=%s\n" % url
                          for url in ("udp://0.0.0.0:%d" % port, "udp://[::]:%d" % port)], LOADED)
            wait_until_it_catches(proc, limit=LOADED)
            self.run_cases(port)
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=LOADED)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, err.text(LOADED)[-2000:])

    def run_cases(self, port):
        sack = bytes.fromhex("0403020102000800" "1122334455667788")
        syn = bytes.fromhex("0403020101000800" "1122334455667788")
        short_syn = bytes.fromhex("0403020101000400" "11223344")
        for family, loopback, kind in ((socket.AF_INET, "127.0.0.1", 6), (socket.AF_INET6, "::1", 7)):
            with self.subTest(loopback=loopback):
                listener = (loopback, port)
                client = udp_socket(family, loopback)
                target = udp_socket(family, loopback)
                client_port = client.getsockname()[1]
                target_port = target.getsockname()[1]

                client.sendto(syn, listener)
                self.assertEqual(receive(client), (sack, port))
                client.sendto(short_syn, listener)
                self.assertEqual(receive(client, QUIET), (None, None))

                client.sendto(stun_request(MARKED_TID), listener)
                answer, source = receive(client)
                self.assertIsNotNone(answer, "no STUN answer")
                self.assertEqual(source, port)
                self.assertEqual(answer[:2], b"\x01\x01")  # Binding success response
                self.assertEqual(answer[8:20], MARKED_TID)
                self.assertEqual(xor_mapped(answer), (loopback, client_port))
                client.sendto(stun_request(b"\x00" + MARKED_TID[1:]), listener)
                self.assertEqual(receive(client, QUIET), (None, None))
                # A response is never answered, marked or not (two listeners would answer each other's answers).
                for response in (0x0101, 0x0111):  # Binding success and error response
                    client.sendto(stun_request(MARKED_TID, response), listener)
                    self.assertEqual(receive(client, QUIET), (None, None), hex(response))

                # A local hole-punch request is served from the listener's port; one that is too short is not.
                client.sendto(hole_punch_request(kind, loopback, target_port), listener)
                punch, source = receive(target)
                self.assertIsNotNone(punch, "no hole-punch datagram")
                self.assertEqual((len(punch), punch[:8].hex(), source), (40, "0100000005002000", port))
                short = hole_punch_request(kind, loopback, target_port)[:-1]
                client.sendto(short[:6] + struct.pack("<H", len(short) - 8) + short[8:], listener)
                self.assertEqual(receive(target, QUIET), (None, None))
                client.close()
                target.close()


if __name__ == "__main__":
    unittest.main()
