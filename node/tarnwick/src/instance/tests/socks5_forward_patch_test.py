#!/usr/bin/python3
"""Port forwards of a running tarnwick-core removed through its management portal (a client of python3-protobuf over
the node's schema set, testing/python/tarnwick_rpc.py): the removed TCP forward's listener is gone from `ss -ltn`
and its open connection is aborted, the removed UDP forward's socket is gone from `ss -lun`, and the forward left in
the list still carries bytes both ways. Everything stays on loopback; the echo servers are the standard library's.

usage: socks5_forward_patch_test.py NODE SCHEMA_SET"""
import os
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

NODE = sys.argv.pop(1)
SCHEMA_SET = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "core", "tests"))
import tarnwick_rpc  # noqa: E402
from node_process_env import clean_env, free_port  # noqa: E402

SCHEMA = tarnwick_rpc.Schema(SCHEMA_SET)
LOADED = 60.0  # how long one step of the node may take under load
CONFIG_RPC = "api.config.ConfigRpc"
FORWARDS_RPC = "api.instance.PortForwardManageRpc"


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class UdpEcho(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(data, self.client_address)


def enum_value(enum, name):
    return SCHEMA.pool.FindEnumTypeByName(enum).values_by_name[name].number


def listeners(kind, port):
    """The lines `ss` prints for local sockets of `kind` ("-ltn" or "-lun") on `port`."""
    out = subprocess.run(["ss", "-H", kind, "sport = :%d" % port], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def wait_until(check, what):
    deadline = time.monotonic() + LOADED
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("never: " + what)
        time.sleep(0.05)


class ForwardRemovedThroughThePortal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.tcp_echo = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Echo)
        self.tcp_echo.daemon_threads = True
        self.udp_echo = socketserver.UDPServer(("127.0.0.1", 0), UdpEcho)
        for server in (self.tcp_echo, self.udp_echo):
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.addCleanup(server.server_close)
            self.addCleanup(server.shutdown)
        tcp_to = "127.0.0.1:%d" % self.tcp_echo.server_address[1]
        udp_to = "127.0.0.1:%d" % self.udp_echo.server_address[1]
        self.gone_tcp, self.kept_tcp, self.gone_udp, self.portal = (free_port() for _ in range(4))
        forwards = [(self.gone_tcp, tcp_to, "tcp"), (self.kept_tcp, tcp_to, "tcp"), (self.gone_udp, udp_to, "udp")]
        config = os.path.join(self.dir.name, "node.toml")
        with open(config, "w") as f:
            f.write('instance_name = "fwd"\nhostname = "fwd"\nipv4 = "10.253.31.1/24"\ndhcp = false\n'
                    "stun_servers = []\nlisteners = []\n"
                    '[network_identity]\nnetwork_name = "fwd-lab"\nnetwork_secret = "fwd-lab-secret"\n'
                    "[flags]\nenable_ipv6 = false\nno_tun = true\n")
            for port, to, proto in forwards:
                f.write('[[port_forward]]\nbind_addr = "127.0.0.1:%d"\ndst_addr = "%s"\nproto = "%s"\n'
                        % (port, to, proto))
        self.out = open(os.path.join(self.dir.name, "node.out"), "w+")
        self.addCleanup(self.out.close)
        self.proc = subprocess.Popen([NODE, "--config-file", config, "--rpc-portal", "127.0.0.1:%d" % self.portal,
                                      "--console-log-level", "info"],
                                     env=clean_env(), stdout=self.out, stderr=subprocess.STDOUT, cwd=self.dir.name)
        self.addCleanup(self.stop)
        self.instance = SCHEMA("api.instance.InstanceIdentifier")(instance_selector={"name": "fwd"})
        wait_until(lambda: self.proc.poll() is not None or self.answers(), "the node's portal answered")
        self.assertIsNone(self.proc.poll(), self.output())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def output(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()[-6000:]

    def answers(self):
        try:
            self.call(FORWARDS_RPC, "list_port_forward")
            return True
        except (OSError, EOFError, tarnwick_rpc.RpcFailed):
            return False

    def call(self, service, method, **fields):
        client = tarnwick_rpc.Client(SCHEMA, self.portal)
        try:
            return client.call(service, method, instance=self.instance, **fields)
        finally:
            client.close()

    def forwards(self):
        return {(f.bind_addr.port, f.socket_type) for f in self.call(FORWARDS_RPC, "list_port_forward").cfgs}

    def echo_through(self, port, data):
        with socket.create_connection(("127.0.0.1", port), timeout=LOADED) as s:
            s.sendall(data)
            got = b""
            while len(got) < len(data):
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed after %d of %d bytes" % (len(got), len(data)))
                got += chunk
            return got

    def test_the_removed_forwards_stop_and_the_kept_one_carries_on(self):
        tcp, udp = enum_value("common.SocketType", "TCP"), enum_value("common.SocketType", "UDP")
        wait_until(lambda: listeners("-ltn", self.gone_tcp) and listeners("-ltn", self.kept_tcp)
                   and listeners("-lun", self.gone_udp), "all three forwards bound")
        self.assertEqual(self.forwards(), {(self.gone_tcp, tcp), (self.kept_tcp, tcp), (self.gone_udp, udp)})
        # A connection through the forward about to go, with its first bytes echoed: the relay is up.
        held = socket.create_connection(("127.0.0.1", self.gone_tcp), timeout=LOADED)
        self.addCleanup(held.close)
        held.sendall(b"before")
        self.assertEqual(held.recv(6), b"before")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(LOADED)
            u.sendto(b"ping", ("127.0.0.1", self.gone_udp))
            self.assertEqual(u.recv(100), b"ping")

        # The entries as the node lists them, sent back as the values to remove.
        listed = self.call(FORWARDS_RPC, "list_port_forward").cfgs
        Patch = SCHEMA("api.config.PortForwardPatch")
        remove = enum_value("api.config.ConfigPatchAction", "Remove")
        patch = SCHEMA("api.config.InstanceConfigPatch")(port_forwards=[
            Patch(action=remove, cfg=f) for f in listed if f.bind_addr.port in (self.gone_tcp, self.gone_udp)])
        self.call(CONFIG_RPC, "patch_config", patch=patch)

        self.assertEqual(self.forwards(), {(self.kept_tcp, tcp)})
        # The patch's answer comes after the reload: the sockets are closed by then, with no wait.
        self.assertEqual(listeners("-ltn", self.gone_tcp), "")
        self.assertEqual(listeners("-lun", self.gone_udp), "")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.gone_tcp), timeout=LOADED).close()
        # The held connection is aborted, not left relaying: its next read ends (end of stream or reset).
        try:
            held.sendall(b"after")
            self.assertEqual(held.recv(100), b"", "the removed forward still relays")
        except (ConnectionResetError, BrokenPipeError):
            pass
        self.assertTrue(listeners("-ltn", self.kept_tcp), self.output())
        data = os.urandom(300000)
        self.assertEqual(self.echo_through(self.kept_tcp, data), data)
        self.assertIsNone(self.proc.poll(), self.output())


if __name__ == "__main__":
    unittest.main()
