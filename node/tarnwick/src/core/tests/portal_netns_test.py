#!/usr/bin/python3
"""tarnwick-core's management portal in network namespaces of the test's own: with `-r 0.0.0.0:0` the portal takes
15888, answers a client on the node's loopback (read by Python's json) and refuses a client from another namespace
outside its whitelist; a given whitelist admits it; SIGTERM ends the node with 0 and leaves no listening socket. The
automatic port passes over ports taken in the namespace, and with all twelve taken the start fails.
Needs root (ip netns). Usage: portal_netns_test.py <tarnwick-core> <tarnwick_portal_probe>."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from signal_ready import wait_until_it_catches

NODE = sys.argv.pop(1)
PROBE = sys.argv.pop(1)
TAG = "w%d" % (os.getpid() % 100000)
SUBNET = "10.79.%d" % (os.getpid() % 250)


def sh(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


class Namespaces:
    def __init__(self):
        self.a, self.b = "tpa" + TAG, "tpb" + TAG

    def __enter__(self):
        sh("ip", "netns", "add", self.a)
        sh("ip", "netns", "add", self.b)
        for ns in (self.a, self.b):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", self.a, "link", "add", "va" + TAG, "type", "veth", "peer", "name", "vb" + TAG, "netns", self.b)
        sh("ip", "-n", self.a, "addr", "add", SUBNET + ".1/24", "dev", "va" + TAG)
        sh("ip", "-n", self.b, "addr", "add", SUBNET + ".2/24", "dev", "vb" + TAG)
        sh("ip", "-n", self.a, "link", "set", "va" + TAG, "up")
        sh("ip", "-n", self.b, "link", "set", "vb" + TAG, "up")
        return self

    def __exit__(self, *exc):
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)


def probe(ns, url, *calls):
    return subprocess.run(["ip", "netns", "exec", ns, PROBE, url, *calls], capture_output=True, text=True, timeout=60)


def start_node(ns, extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
    return subprocess.Popen(["ip", "netns", "exec", ns, NODE, "-r", "0.0.0.0:0", "--network-name", "portal-test",
                             "--no-listener", "--stun-servers", "--stun-servers-v6", "--hostname", "portal-host", "--console-log-level", "warn",
                             *extra], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_portal(ns, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        p = probe(ns, "tcp://127.0.0.1:15888", "node", "instances")
        if p.returncode == 0:
            return json.loads(p.stdout)
        time.sleep(0.1)
    raise AssertionError("the portal never answered on 127.0.0.1:15888")


def stop(proc):
    wait_until_it_catches(proc)
    proc.send_signal(signal.SIGTERM)
    try:
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, out, err


def setUpModule():
    if os.geteuid() != 0:
        raise AssertionError("this test needs root to create network namespaces (run it under make test)")


class PortalInNamespaces(unittest.TestCase):
    def test_default_whitelist_admits_loopback_and_refuses_the_other_namespace(self):
        with Namespaces() as n:
            proc = start_node(n.a, [])
            try:
                answer = wait_for_portal(n.a, proc)
                self.assertEqual(answer["node"]["node_info"]["hostname"], "portal-host")
                self.assertEqual(len(answer["instances"]["inst_ids"]), 1)
                # A node alone: its peer and route lists are empty.
                lists = probe(n.a, "tcp://127.0.0.1:15888", "peers", "routes")
                self.assertEqual(lists.returncode, 0, lists.stderr)
                lists = json.loads(lists.stdout)
                self.assertEqual(lists["peers"]["peer_infos"], [])
                self.assertEqual(lists["routes"]["routes"], [])
                refused = probe(n.b, "tcp://%s.1:15888" % SUBNET, "node")
                self.assertEqual(refused.returncode, 3, refused.stdout + refused.stderr)
            finally:
                status, out, err = stop(proc)
            self.assertEqual(status, 0, err[-2000:])
            self.assertIn("standalone hook.on_new_client failed", err)
            self.assertIn("Rpc portal client IP %s.2 not in whitelist: [V4(127.0.0.0/8), V6(::1/128)], ignoring client."
                          % SUBNET, err)
            listening = subprocess.run(["ip", "netns", "exec", n.a, "ss", "-Htln"], capture_output=True, text=True)
            self.assertNotIn(":15888", listening.stdout)

    def test_a_given_whitelist_replaces_the_default(self):
        with Namespaces() as n:
            proc = start_node(n.a, ["--rpc-portal-whitelist", SUBNET + ".0/24"])
            try:
                deadline = time.monotonic() + 30
                admitted = None
                while time.monotonic() < deadline and proc.poll() is None:
                    admitted = probe(n.b, "tcp://%s.1:15888" % SUBNET, "node")
                    if admitted.returncode == 0:
                        break
                    time.sleep(0.2)
                self.assertIsNotNone(admitted)
                self.assertEqual(admitted.returncode, 0, admitted.stderr)
                self.assertEqual(json.loads(admitted.stdout)["node"]["node_info"]["hostname"], "portal-host")
                # Loopback is no longer in the list.
                local = probe(n.a, "tcp://127.0.0.1:15888", "node")
                self.assertEqual(local.returncode, 3)
            finally:
                status, _, err = stop(proc)
            self.assertEqual(status, 0, err[-2000:])

    def test_the_automatic_port_skips_taken_ports_and_fails_when_none_is_free(self):
        # Ports held in the node's namespace by a Python listener on 0.0.0.0 (the probe's own address), which then
        # runs the node and reports how it went.
        holder = (
            "import json, socket, subprocess, sys, time\n"
            "held = []\n"
            "for port in range(15888, 15888 + int(sys.argv[1])):\n"
            "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "    s.bind(('0.0.0.0', port)); s.listen(); held.append(s)\n"
            "node = subprocess.Popen(sys.argv[3:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)\n"
            "if sys.argv[2] == 'serve':\n"
            "    url = 'tcp://127.0.0.1:%d' % (15888 + int(sys.argv[1]))\n"
            "    deadline = time.monotonic() + 30\n"
            "    answered = False\n"
            "    while not answered and time.monotonic() < deadline and node.poll() is None:\n"
            "        answered = subprocess.run([PROBE_PATH, url, 'instances'], capture_output=True).returncode == 0\n"
            "        time.sleep(0.1)\n"
            "    node.terminate()\n"
            "    err = node.communicate(timeout=30)[1]\n"
            "    print(json.dumps({'answered': answered, 'status': node.returncode, 'err': err}))\n"
            "else:\n"
            "    err = node.communicate(timeout=30)[1]\n"
            "    print(json.dumps({'status': node.returncode, 'err': err}))\n").replace("PROBE_PATH", repr(PROBE))
        env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
        node = [NODE, "--daemon", "-r", "0.0.0.0:0", "--console-log-level", "warn"]
        with Namespaces() as n:
            def run(taken, mode):
                p = subprocess.run(["ip", "netns", "exec", n.a, sys.executable, "-c", holder, str(taken), mode, *node],
                                   capture_output=True, text=True, timeout=120, env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                return json.loads(p.stdout)

            three_taken = run(3, "serve")
            self.assertTrue(three_taken["answered"], three_taken["err"][-2000:])
            all_taken = run(12, "fail")
            self.assertEqual(all_taken["status"], 1, all_taken["err"][-2000:])
            self.assertIn("No free port found for RPC portal, skipping setting RPC portal", all_taken["err"])
            self.assertIn("ERROR CORE: error=No free port found for RPC portal\n", all_taken["err"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
