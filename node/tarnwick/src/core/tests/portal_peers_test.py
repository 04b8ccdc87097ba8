#!/usr/bin/python3
"""The management portal of a real tarnwick-core against clients that break its framing (Python socket peers): one
that closes at once, one that stops inside a length prefix or inside a frame, one that declares a frame longer than
the stream tunnels allow or shorter than a header, one that sends an RPC request whose body is no message, and one
that sends a flood of frames of no use. Meanwhile and afterwards the portal answers a well-behaved client, the node
keeps running, and once the bad clients are gone it holds no more descriptors than before them. A client that goes
quiet is dropped after the 60-second receive time-out. The file log level is read and changed through the portal.
Also the start-up
failures of the portal: a value that is no port and no socket address, and a port that is taken."""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from signal_ready import wait_until_it_catches

from node_process_env import clean_env, free_port

NODE = sys.argv.pop(1)
PROBE = sys.argv.pop(1)

TCP_FRAME_LIMIT = 2000
RPC_REQ = 8


def frame(packet_type, payload, length=None):
    """A stream-tunnel frame: u32 length (little-endian) of what follows, the 16-byte peer header, the payload."""
    header = struct.pack("<IIBBBBI", 7, 0, packet_type, 0, 1, 0, len(payload))
    body = header + payload
    return struct.pack("<I", len(body) if length is None else length) + body


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def closed_by_peer(sock, limit):
    """True when the node closes the connection within `limit` seconds (whatever it sent before)."""
    sock.settimeout(limit)
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


class PortalPeers(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.proc = subprocess.Popen([NODE, "--daemon", "--rpc-portal", "127.0.0.1:%d" % self.port], env=clean_env(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A cleanup, not tearDown: it also runs when the start below fails, so no node outlives its test.
        self.addCleanup(self.stop_node)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.answers():
                break
            time.sleep(0.05)
        self.assertTrue(self.answers(), "the node's portal never answered")
        wait_until_it_catches(self.proc)

    def stop_node(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def answers(self):
        p = subprocess.run([PROBE, "tcp://127.0.0.1:%d" % self.port, "instances"], capture_output=True, text=True,
                           timeout=60)
        return p.returncode == 0 and p.stdout.strip().startswith("{")

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.addCleanup(s.close)
        return s

    def settle_descriptors(self, baseline, limit=20.0):
        deadline = time.monotonic() + limit
        while True:
            count = descriptors(self.proc.pid)
            if count <= baseline or time.monotonic() > deadline:
                return count
            time.sleep(0.1)

    def test_broken_clients_are_dropped_and_everyone_else_is_served(self):
        baseline = descriptors(self.proc.pid)
        # (name, bytes sent, whether the node must end the connection on its own)
        cases = [
            ("closes at once", b"", False),
            ("stops inside the length prefix", b"\x10\x00", False),
            ("stops inside a frame", frame(RPC_REQ, b"x" * 100, length=TCP_FRAME_LIMIT)[:120], False),
            ("declares more than the limit", struct.pack("<I", TCP_FRAME_LIMIT + 1) + b"\x00" * 16, True),
            ("declares the largest length", struct.pack("<I", 0xFFFFFFFF) + b"\x00" * 16, True),
            ("declares less than a header", struct.pack("<I", 15) + b"\x00" * 15, True),
            ("declares nothing", struct.pack("<I", 0), True),
            ("an RPC request that is no message", frame(RPC_REQ, b"\xff" * 64), False),
            ("a packet of no known type", frame(250, b"\x01\x02\x03"), False),
        ]
        held = []
        for name, data, dropped in cases:
            with self.subTest(name):
                s = self.connect()
                if name == "closes at once":
                    s.close()
                    continue
                s.sendall(data)
                if dropped:
                    self.assertTrue(closed_by_peer(s, 10), "the node kept a connection that broke the framing")
                    s.close()
                else:
                    held.append(s)
        # A flood of frames nobody asked for, as fast as the node takes them, on one more connection.
        flood = self.connect()
        junk = frame(250, b"\x00" * 1000) * 64
        deadline = time.monotonic() + 2
        sent = 0
        flood.settimeout(1)
        try:
            while time.monotonic() < deadline:
                sent += flood.send(junk)
        except (socket.timeout, ConnectionResetError, BrokenPipeError):
            pass
        self.assertGreater(sent, 0)
        held.append(flood)

        # While the bad clients are still connected, a good one is served and the node runs on.
        self.assertTrue(self.answers(), "the portal stopped answering while bad clients were connected")
        self.assertIsNone(self.proc.poll())
        self.assertGreater(descriptors(self.proc.pid), baseline, "the held clients are not counted")
        for s in held:
            s.close()
        count = self.settle_descriptors(baseline)
        self.assertLessEqual(count, baseline, "the node kept descriptors of clients that are gone")
        self.assertTrue(self.answers(), "the portal stopped answering after the bad clients left")
        self.assertIsNone(self.proc.poll())

    def test_a_client_that_goes_quiet_is_dropped_after_the_receive_time_out(self):
        # 60 seconds without a byte: a silent client, and one stopped inside a length prefix. A well-behaved client
        # is answered meanwhile.
        started = time.monotonic()
        silent, stalled = self.connect(), self.connect()
        stalled.sendall(b"\x10\x00")
        self.assertTrue(self.answers())
        for s in (silent, stalled):
            self.assertTrue(closed_by_peer(s, 90 - (time.monotonic() - started)), "a quiet client was kept")
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 55, "a quiet client was dropped after %.1f s" % elapsed)
        self.assertTrue(self.answers())


class LoggerThroughThePortal(unittest.TestCase):
    """The file log level of a real node, read and changed by a client of its portal."""

    def start(self, *options):
        port = free_port()
        # A level set later with no file directory given logs beside the node: run it in a folder of its own.
        place = tempfile.TemporaryDirectory()
        self.addCleanup(place.cleanup)
        proc = subprocess.Popen([NODE, "--daemon", "--rpc-portal", "127.0.0.1:%d" % port, "--console-log-level", "off",
                                 *options], env=dict(clean_env(), TARNWICK_LOG=""), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=place.name)

        def stop():
            wait_until_it_catches(proc)
            proc.terminate()
            proc.wait(timeout=30)
        self.addCleanup(stop)
        url = "tcp://127.0.0.1:%d" % port

        def call(*calls):
            p = subprocess.run([PROBE, url, *calls], capture_output=True, text=True, timeout=60)
            return json.loads(p.stdout) if p.stdout.strip() else None

        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and call("get_logger") is None:
            time.sleep(0.05)
        return call

    def file_lines(self, logs):
        path = os.path.join(logs, "tarnwick.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def test_levels_set_through_the_portal_are_reported_and_applied_to_the_file(self):
        with tempfile.TemporaryDirectory() as logs:
            call = self.start("--file-log-level", "warn", "--file-log-dir", logs)
            self.assertEqual(call("get_logger")["get_logger"].get("level"), "Warning")
            # (number sent, level reported after it, the reloader's line in the file or None when the new filter
            # hides it)
            cases = [
                (4, "Debug", "Reload log filter succeed, new filter level: debug"),
                (2, "Warning", None),
                (5, "Trace", "Reload log filter succeed, new filter level: trace"),
                (9, "Disabled", None),
                (3, "Info", "Reload log filter succeed, new filter level: info"),
                (-1, "Disabled", None),
                (1, "Error", None),
            ]
            for number, reported, line in cases:
                with self.subTest(number):
                    before = self.file_lines(logs).count(line) if line else 0
                    answer = call("set_logger=" + json.dumps({"level": number}), "get_logger")
                    self.assertEqual(answer.get("errors"), None, answer)
                    self.assertEqual(answer["get_logger"].get("level", "Disabled"), reported)
                    if line:
                        deadline = time.monotonic() + 10
                        while self.file_lines(logs).count(line) == before and time.monotonic() < deadline:
                            time.sleep(0.05)
                        self.assertEqual(self.file_lines(logs).count(line), before + 1, self.file_lines(logs))
            self.assertEqual(os.listdir(logs), ["tarnwick.log"])

    def test_a_node_without_a_file_level_reports_disabled_until_one_is_set(self):
        call = self.start()
        self.assertEqual(call("get_logger")["get_logger"].get("level", "Disabled"), "Disabled")
        answer = call("set_logger=" + json.dumps({"level": "Debug"}), "get_logger")
        self.assertEqual(answer["get_logger"].get("level"), "Debug")


class PortalStartFailures(unittest.TestCase):
    def test_a_bad_value_or_a_taken_port_ends_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            taken_port = taken.getsockname()[1]
            parse = ("ERROR CORE: error=failed to parse rpc portal address\n\nCaused by:\n"
                     "    0: invalid socket address syntax\n")
            cases = [
                ("above the last port", "--rpc-portal=65536", parse),
                ("negative", "--rpc-portal=-1", parse),
                ("a host name", "--rpc-portal=localhost:1", parse),
                ("empty", "--rpc-portal=", parse),
                ("a sign alone", "--rpc-portal=+", parse),
                ("a taken port", "--rpc-portal=127.0.0.1:%d" % taken_port,
                 "ERROR CORE: error=failed to listen\n\nCaused by:\n    0: io error: Address already in use\n"),
            ]
            for name, option, expected in cases:
                with self.subTest(name):
                    p = subprocess.run([NODE, "--daemon", option], env=clean_env(), capture_output=True, text=True,
                                       timeout=30)
                    self.assertEqual(p.returncode, 1, p.stderr[-2000:])
                    self.assertIn(expected, p.stderr)
                    self.assertTrue(p.stderr.rstrip().endswith("INFO CORE: Stopping tarnwick..."), p.stderr[-400:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
