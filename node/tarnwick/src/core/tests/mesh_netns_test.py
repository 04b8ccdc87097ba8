#!/usr/bin/python3
"""Meshes of real tarnwick-core processes, each in a network namespace of the test's own on one bridge: with 2, 3
and 4 nodes (`tarnwick-core -c node.toml`, peers pointing at a hub, no STUN servers) every node's peer and route
lists, read through its portal by Python's json, name all the others; a pair built from flags alone joins ("new
peer added"); SIGTERM ends every node with 0. In a mesh of three, each node's other management services answer
through its portal: connectors with their state, statistics as records and as Prometheus text (read back by the
prometheus_client parser), the ACL and proxy listings, the peer center's global map. Needs root (ip netns).
Usage: mesh_netns_test.py <tarnwick-core> <tarnwick_portal_probe>."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from signal_ready import wait_until_it_catches

NODE = sys.argv.pop(1)
PROBE = sys.argv.pop(1)
TAG = "%d" % (os.getpid() % 100000)
SUBNET = "10.81.%d" % (os.getpid() % 250)
PORTAL = "tcp://127.0.0.1:15888"


def sh(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


class Bridge:
    """A bridge in a namespace of its own, and one namespace per node with a veth on it."""

    def __init__(self, count):
        self.hub = "tmb" + TAG
        self.nodes = ["tm%d-%s" % (i, TAG) for i in range(count)]

    def address(self, i):
        return "%s.%d" % (SUBNET, i + 1)

    def __enter__(self):
        try:
            sh("ip", "netns", "add", self.hub)
            sh("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
            sh("ip", "-n", self.hub, "link", "set", "br0", "up")
            for i, ns in enumerate(self.nodes):
                sh("ip", "netns", "add", ns)
                sh("ip", "-n", ns, "link", "set", "lo", "up")
                outer = "tb%d-%s" % (i, TAG)
                sh("ip", "-n", self.hub, "link", "add", outer, "type", "veth", "peer", "name", "eth0", "netns", ns)
                sh("ip", "-n", self.hub, "link", "set", outer, "master", "br0", "up")
                sh("ip", "-n", ns, "addr", "add", self.address(i) + "/24", "dev", "eth0")
                sh("ip", "-n", ns, "link", "set", "eth0", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for ns in [*self.nodes, self.hub]:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)


def start(ns, args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
    return subprocess.Popen(["ip", "netns", "exec", ns, NODE, "-r", "127.0.0.1:15888", *args], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def lists(ns):
    p = subprocess.run(["ip", "netns", "exec", ns, PROBE, PORTAL, "peers", "routes"], capture_output=True, text=True,
                       timeout=60)
    return json.loads(p.stdout) if p.returncode == 0 else None


def query(ns, *calls):
    """The probe's answers, failed calls included (null, with their texts under "errors")."""
    p = subprocess.run(["ip", "netns", "exec", ns, PROBE, PORTAL, *calls], capture_output=True, text=True,
                       timeout=60)
    if p.returncode not in (0, 3) or not p.stdout.strip():
        raise AssertionError("probe failed (%d): %s" % (p.returncode, p.stderr))
    return json.loads(p.stdout)


def series_of_text(text):
    """(name, sorted labels) of every sample of a Prometheus text, by the exposition format's own parser."""
    from prometheus_client.parser import text_string_to_metric_families
    out = {}
    for family in text_string_to_metric_families(text):
        if family.type != "counter":
            raise AssertionError("family %s is a %s" % (family.name, family.type))
        for sample in family.samples:
            out[(family.name, tuple(sorted(sample.labels.items())))] = sample.value
    return out


def stop_all(procs):
    results = []
    for proc in procs:
        if proc.poll() is None:
            wait_until_it_catches(proc)
            proc.send_signal(signal.SIGTERM)
    for proc in procs:
        try:
            _, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        results.append((proc.returncode, err))
    return results


def setUpModule():
    if os.geteuid() != 0:
        raise AssertionError("this test needs root to create network namespaces (run it under make test)")


class Mesh(unittest.TestCase):
    def mesh_of(self, count, check=None):
        with Bridge(count) as bridge, tempfile.TemporaryDirectory() as d:
            procs = []
            try:
                for i, ns in enumerate(bridge.nodes):
                    path = os.path.join(d, "node%d.toml" % i)
                    with open(path, "w") as f:
                        f.write('hostname = "node%d"\nipv4 = "10.152.0.%d/24"\nlisteners = ["tcp://%s:11010"]\n'
                                'stun_servers = []\nstun_servers_v6 = []\n'
                                '[network_identity]\nnetwork_name = "mesh"\nnetwork_secret = "mesh-secret"\n'
                                % (i, i + 1, bridge.address(i)))
                        if i > 0:
                            f.write('[[peer]]\nuri = "tcp://%s:11010"\n' % bridge.address(0))
                    procs.append(start(ns, ["-c", path]))
                expected = {i: {"node%d" % j for j in range(count) if j != i} for i in range(count)}
                seen = {}
                deadline = time.monotonic() + 90
                while time.monotonic() < deadline:
                    for i, ns in enumerate(bridge.nodes):
                        answer = lists(ns)
                        if answer is not None:
                            seen[i] = ({r.get("hostname") for r in answer["routes"]["routes"]},
                                       len(answer["peers"]["peer_infos"]))
                    # Routes can be complete (through another node) before every node's own link to the hub is.
                    if all(i in seen and seen[i][0] == expected[i] for i in range(count)) and \
                            seen[0][1] == count - 1:
                        break
                    self.assertTrue(all(p.poll() is None for p in procs), "a node ended early")
                    time.sleep(0.5)
                for i in range(count):
                    self.assertIn(i, seen, "node%d's portal never answered" % i)
                    self.assertEqual(seen[i][0], expected[i], "routes of node%d" % i)
                    # The hub is connected to every other node; the others at least to the hub (they reach each
                    # other through it, by their routes).
                    if i == 0:
                        self.assertEqual(seen[i][1], count - 1, "peers of the hub")
                    else:
                        self.assertGreaterEqual(seen[i][1], 1, "peers of node%d" % i)
                if check is not None:
                    check(bridge, procs)
            finally:
                results = stop_all(procs)
            for i, (status, err) in enumerate(results):
                self.assertEqual(status, 0, "node%d: %s" % (i, err[-1500:]))
                self.assertNotIn("mesh-secret", err)

    def test_two_nodes(self):
        self.mesh_of(2)

    def test_three_nodes(self):
        self.mesh_of(3)

    def test_four_nodes(self):
        self.mesh_of(4)

    def test_services_of_a_three_node_mesh(self):
        def check(bridge, procs):
            hub_url = "tcp://%s:11010" % bridge.address(0)
            ids = {}
            for i, ns in enumerate(bridge.nodes):
                ids[i] = query(ns, "node")["node"]["node_info"]["peer_id"]
            for i, ns in enumerate(bridge.nodes):
                answer = query(ns, "connectors", "stats", "prometheus", "acl_stats", "whitelist", "report_peers",
                               *["tcp_proxy:" + d for d in ("tcp", "kcp_src", "kcp_dst", "quic_src", "quic_dst")])
                errors = answer.get("errors", {})
                # The hub dials nobody; every other node dials the hub and is connected to it.
                expected = [] if i == 0 else [{"url": {"url": hub_url}, "status": "ConnectorConnected"}]
                self.assertEqual(answer["connectors"]["connectors"], expected, "connectors of node%d" % i)
                # The records were taken first, so every series they name is in the later text, whose values can
                # only have grown (counters never go down while a series lives).
                records = {(m["name"], tuple(sorted(m.get("labels", {}).items()))): int(m["value"])
                           for m in answer["stats"]["metrics"]}
                self.assertTrue(any(name.startswith("traffic_") and v > 0 for (name, _), v in records.items()),
                                "node%d counted no traffic: %s" % (i, records))
                text = series_of_text(answer["prometheus"]["prometheus_text"])
                for key, value in records.items():
                    self.assertIn(key, text, "node%d" % i)
                    self.assertGreaterEqual(text[key], value, key)
                # No ACL is configured: no rules, no connections, only the rule cache's size and limit.
                acl = answer["acl_stats"]["acl_stats"]
                self.assertEqual(acl.get("rules", []), [], "node%d" % i)
                self.assertEqual(acl.get("conn_track", []), [], "node%d" % i)
                self.assertEqual({k: int(v) for k, v in acl["global"].items()},
                                 {"CacheSize": 0, "CacheMaxSize": 1024}, "node%d" % i)
                self.assertEqual(answer["whitelist"], {"tcp_ports": [], "udp_ports": []})
                self.assertEqual(errors.get("report_peers"), "Execution error: not implemented for management API")
                # The subnet proxy's listing answers (nothing went through it); the other kinds do not exist.
                self.assertNotIn("tcp_proxy:tcp", errors)
                self.assertEqual(answer["tcp_proxy:tcp"].get("entries", []), [], "node%d" % i)
                for d in ("kcp_src", "kcp_dst", "quic_src", "quic_dst"):
                    self.assertEqual(errors.get("tcp_proxy:" + d),
                                     "Execution error: TCP proxy service not found for " + d)
            # The peer center gathers every node's report; each node's copy of the map comes to name all three.
            deadline = time.monotonic() + 60
            maps = {}
            while time.monotonic() < deadline:
                for i, ns in enumerate(bridge.nodes):
                    answer = query(ns, "peer_map")
                    self.assertNotIn("errors", answer)
                    maps[i] = {int(k) for k in answer["peer_map"]["global_peer_map"].keys()}
                if all(maps[i] == set(ids.values()) for i in maps):
                    break
                time.sleep(0.5)
            for i in range(len(bridge.nodes)):
                self.assertEqual(maps[i], set(ids.values()), "global peer map of node%d" % i)
            self.assertTrue(all(p.poll() is None for p in procs))

        self.mesh_of(3, check)

    def test_a_pair_from_flags_alone(self):
        with Bridge(2) as bridge:
            common = ["--network-name", "pair", "--network-secret", "pair-secret", "--stun-servers",
                      "--stun-servers-v6"]
            procs = [start(bridge.nodes[0], [*common, "-l", "tcp://%s:11010" % bridge.address(0)]),
                     start(bridge.nodes[1], [*common, "--no-listener", "-p", "tcp://%s:11010" % bridge.address(0)])]
            try:
                deadline = time.monotonic() + 60
                joined = False
                while time.monotonic() < deadline and not joined:
                    answer = lists(bridge.nodes[1])
                    joined = answer is not None and len(answer["peers"]["peer_infos"]) == 1
                    if not joined:
                        time.sleep(0.3)
                self.assertTrue(joined, "the pair never joined")
            finally:
                results = stop_all(procs)
            for status, err in results:
                self.assertEqual(status, 0, err[-1500:])
                self.assertIn("new peer added", err)
                self.assertNotIn("pair-secret", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
