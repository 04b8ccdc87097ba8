#!/usr/bin/python3
"""tarnwick-core's network options on the command line, from outside: a flags-only run starts the same
configuration as a --config-file run with the same values (both start records read by Python's tomllib), the
options merged into a lone file, and the errors of options that do not convert."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tomllib
import unittest

from signal_ready import wait_until_it_catches

from node_process_env import clean_env, free_port

NODE = sys.argv.pop(1)
PROBE = sys.argv.pop(1)
RULE = "-----------------------------------"


def wait_for_listener(port, proc):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("the instance's listener on %d never answered" % port)


def start_record(args, listen=None):
    """Runs the node until it has logged its start record, stops it with SIGTERM (once its instance listens on
    `listen`, by which time the node listens for the signal; without one the node is killed and the status is
    None); returns (header, toml, status)."""
    proc = subprocess.Popen([NODE, *args, "--rpc-portal", "127.0.0.1:%d" % free_port(), "--console-log-level",
                             "info"], env=clean_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    header, body, seen = None, [], []
    try:
        for line in proc.stderr:
            seen.append(line)
            if header is None:
                if "Starting tarnwick from" in line:
                    header = line.strip()
                continue
            if line.rstrip("\n") == RULE:
                break
            body.append(line)
        else:
            raise AssertionError("no start record:\n" + "".join(seen))
        if listen is None:
            proc.kill()
        else:
            wait_for_listener(listen, proc)
            wait_until_it_catches(proc)
            proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert body and body[0].startswith("#"), body
    return header, "".join(body[1:]), proc.returncode if listen is not None else None


class FlagsMatchAFile(unittest.TestCase):
    def test_flags_only_run_equals_the_same_values_in_a_file(self):
        listen = free_port()
        flags = ["--network-name", "n", "--network-secret", "s3cret-value", "-i", "10.1.0.5/24",
                 "-l", "tcp://127.0.0.1:%d" % listen, "--hostname", "h", "-m", "inst", "--stun-servers",
                 "--stun-servers-v6", "--mtu", "1300", "--disable-encryption", "--compression", "zstd",
                 "--relay-network-whitelist", "a", "b", "--manual-routes", "10.2.0.0/16",
                 "--exit-nodes", "10.1.0.9", "--enable-exit-node",
                
                 "--no-tun", "false"]
        file_text = f'''hostname = "h"
instance_name = "inst"
ipv4 = "10.1.0.5/24"
listeners = ["tcp://127.0.0.1:{listen}"]
exit_nodes = ["10.1.0.9"]
routes = ["10.2.0.0/16"]
tcp_whitelist = []
udp_whitelist = []
stun_servers = []
stun_servers_v6 = []

[network_identity]
network_name = "n"
network_secret = "s3cret-value"

[flags]
data_compress_algo = 2
enable_encryption = false
enable_exit_node = true
mtu = 1300
no_tun = true
relay_network_whitelist = "a b"
'''
        header, from_flags, status = start_record(flags, listen)
        self.assertEqual(status, 0)
        self.assertEqual(header.split("CORE: ", 1)[1], "Starting tarnwick from cli with config:")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "node.toml")
            with open(path, "w") as f:
                f.write(file_text)
            os.chmod(path, 0o444)
            header, from_file, status = start_record(["-c", path], listen)
        self.assertEqual(status, 0)
        self.assertIn("Starting tarnwick from config file %s(READ_ONLY|NO_DELETE) with config:" % path, header)
        self.assertNotIn("s3cret-value", from_flags + from_file)
        self.assertEqual(tomllib.loads(from_flags), tomllib.loads(from_file))
        self.assertEqual(from_flags, from_file)
        # The file's own values, read by an outside parser, are what the flags gave.
        flags_view = tomllib.loads(from_flags)
        file_view = tomllib.loads(file_text)
        file_view["network_identity"]["network_secret"] = "*" * len("s3cret-value")  # masked, length kept
        self.assertEqual(flags_view, file_view)

    def test_default_listeners_and_no_tun(self):
        _, text, _ = start_record(["--network-name", "only", "--stun-servers", "--stun-servers-v6", "--no-listener"])
        view = tomllib.loads(text)
        self.assertEqual(view["listeners"], [])
        self.assertTrue(view["flags"]["no_tun"])
        self.assertEqual(view["network_identity"]["network_name"], "only")


class MergeIntoAFile(unittest.TestCase):
    def test_a_lone_file_takes_the_options_and_stays_unchanged(self):
        listen = free_port()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "node.toml")
            original = ('listeners = []\nstun_servers = []\nstun_servers_v6 = []\n'
                        '[network_identity]\nnetwork_name = "file-net"\n')
            with open(path, "w") as f:
                f.write(original)
            header, text, status = start_record(["-c", path, "--network-name", "cli-net", "-l",
                                                 "tcp://127.0.0.1:%d" % listen], listen)
            with open(path) as f:
                self.assertEqual(f.read(), original)
        self.assertEqual(status, 0)
        # Writable on disk, but merged: the node must neither rewrite nor remove it.
        self.assertIn("(READ_ONLY|NO_DELETE) with config:", header)
        view = tomllib.loads(text)
        self.assertEqual(view["network_identity"]["network_name"], "cli-net")
        self.assertEqual(view["listeners"], ["tcp://127.0.0.1:%d" % listen])


class FlagErrors(unittest.TestCase):
    def run_node(self, args):
        return subprocess.run([NODE, *args, "--rpc-portal", "127.0.0.1:%d" % free_port()], env=clean_env(),
                              capture_output=True, text=True, timeout=60)

    def test_flags_that_do_not_convert_fail_the_start(self):
        cases = [
            (["-l", "ws://0.0.0.0:1"], ["failed to create config from cli", 'failed to parse listeners: ["ws://0.0.0.0:1"]',
                                        "invalid listener: ws://0.0.0.0:1"]),
            (["-l", "tcp:abc"], ["invalid listener: tcp:abc"]),
            (["--compression", "ZSTD"], ["unknown compression algorithm: ZSTD, supported: none, zstd"]),
            (["--port-forward", "udp://0.0.0.0:12345"],
             ["remote destination addr is missing , example: udp://0.0.0.0:12345/10.126.126.1:12345"]),
            (["--vpn-portal", "wg://0.0.0.0:11010/10.14.14.1/24"],
             ["failed to parse vpn portal client cidr: /10.14.14.1/24"]),
            (["-i", "10.0.0.300"], ["failed to parse ipv4 address: 10.0.0.300"]),
            (["-p", "no url"], ["failed to parse peer uri: no url"]),
            (["--credential", "not base64", "--network-secret", "hidden-secret"], ["failed to decode private key"]),
        ]
        for args, texts in cases:
            with self.subTest(args=args):
                p = self.run_node(["--no-listener", *args] if args[0] != "-l" else args)
                self.assertEqual(p.returncode, 1, p.stderr)
                for text in texts:
                    self.assertIn(text, p.stderr)
                self.assertNotIn("hidden-secret", p.stdout + p.stderr)
                self.assertIn("INFO CORE: Stopping tarnwick...", p.stderr)

    def test_a_private_key_that_does_not_decode_stays_out_of_the_log(self):
        # A real key that lost its padding "=" on the way is 43 of its 44 characters: the failure names the key
        # that did not decode, never its text, on the console and in the log file alike.
        import base64
        key = base64.b64encode(os.urandom(32)).decode()[:-1]
        cases = [
            (["--secure-mode", "--local-private-key", key], {}),
            (["--credential", key], {}),
            ([], {"TW_SECURE_MODE": "true", "TW_LOCAL_PRIVATE_KEY": key}),
            ([], {"TW_CREDENTIAL": key}),
        ]
        for args, env in cases:
            with self.subTest(args=args, env=sorted(env)), tempfile.TemporaryDirectory() as d:
                p = subprocess.run([NODE, "--no-listener", *args, "--rpc-portal", "127.0.0.1:%d" % free_port(),
                                    "--file-log-level", "info", "--file-log-dir", d],
                                   env={**clean_env(), **env}, capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn("failed to decode private key", p.stderr)
                with open(os.path.join(d, "tarnwick.log")) as f:
                    logged = f.read()
                self.assertIn("failed to decode private key", logged)
                for shown in (p.stdout, p.stderr, logged):
                    self.assertNotIn(key, shown)

    def test_a_merge_failure_names_the_file_and_leaves_it(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "node.toml")
            with open(path, "w") as f:
                f.write("listeners = []\n")
            p = self.run_node(["-c", path, "--compression", "ZSTD"])
            self.assertEqual(p.returncode, 1)
            self.assertIn("failed to merge config from cli: " + path, p.stderr)
            with open(path) as f:
                self.assertEqual(f.read(), "listeners = []\n")


class DaemonMode(unittest.TestCase):
    def test_daemon_without_sources_runs_nothing_until_a_signal(self):
        import json
        port = free_port()
        for sig, line in ((signal.SIGINT, "INFO CORE: ctrl-c received, exiting..."),
                          (signal.SIGTERM, "WARN CORE: terminate signal received, exiting...")):
            with self.subTest(sig=sig):
                proc = subprocess.Popen([NODE, "--daemon", "--rpc-portal", "127.0.0.1:%d" % port], env=clean_env(),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    deadline = time.monotonic() + 20
                    answer = None
                    while time.monotonic() < deadline and proc.poll() is None and answer is None:
                        p = subprocess.run([PROBE, "tcp://127.0.0.1:%d" % port, "instances"], capture_output=True,
                                           text=True, timeout=60)
                        if p.returncode == 0:
                            answer = json.loads(p.stdout)
                        else:
                            time.sleep(0.05)
                    self.assertIsNotNone(answer, "the daemon's portal never answered")
                    self.assertEqual(answer["instances"]["inst_ids"], [])
                    self.assertIsNone(proc.poll())
                    wait_until_it_catches(proc)
                    proc.send_signal(sig)
                    _, err = proc.communicate(timeout=30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, 0, err)
                self.assertIn(line, err)
                self.assertNotIn("Starting tarnwick from", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
