#!/usr/bin/python3
"""The management API of a real tarnwick-core, called through its portal by a client of python3-protobuf over the
node's schema set (testing/python/tarnwick_rpc.py): every service's methods by index and the indices around them,
broken and extended requests, instance selection, instance control with its files (read by tomllib) and printed
lines, the log level with the log file, statistics read by python3-prometheus-client's parser, which local users
the portal serves (clients started with setpriv), and which secrets stay out of a trace log.

usage: management_api_test.py NODE SCHEMA_SET STATS_TEXT_PROBE"""
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import tomllib
import unittest

from node_process_env import clean_env, free_port
from signal_ready import wait_until_it_catches

NODE = sys.argv.pop(1)
SCHEMA_SET = sys.argv.pop(1)
STATS_TEXT_PROBE = sys.argv.pop(1)  # prints the text of series with a repeated label key
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
import tarnwick_rpc  # noqa: E402
from tarnwick_rpc import RpcFailed, uuid_message, uuid_text  # noqa: E402

SCHEMA = tarnwick_rpc.Schema(SCHEMA_SET)
LOADED = 60.0  # how long one step of the node may take under load
NOBODY = 65534

# The registry: (domain, service with its package, method names by index).
ENTRIES = [
    ("", "api.instance.PeerManageRpc", ["list_peer", "list_public_ipv6_info", "list_route", "dump_route",
                                        "list_foreign_network", "list_global_foreign_network", "show_node_info",
                                        "get_foreign_network_summary"]),
    ("", "api.instance.ConnectorManageRpc", ["list_connector"]),
    ("", "api.instance.MappedListenerManageRpc", ["list_mapped_listener"]),
    ("", "api.instance.VpnPortalRpc", ["get_vpn_portal_info"]),
] + [(d, "api.instance.TcpProxyRpc", ["list_tcp_proxy_entry"]) for d in ("tcp", "kcp_src", "kcp_dst", "quic_src",
                                                                           "quic_dst")] + [
    ("", "api.instance.AclManageRpc", ["get_acl_stats", "get_whitelist"]),
    ("", "api.instance.PortForwardManageRpc", ["list_port_forward"]),
    ("", "api.instance.StatsRpc", ["get_stats", "get_prometheus_stats"]),
    ("", "api.logger.LoggerRpc", ["set_logger_config", "get_logger_config"]),
    ("", "api.config.ConfigRpc", ["patch_config", "get_config"]),
    ("", "api.manage.WebClientService", ["validate_config", "run_network_instance", "retain_network_instance",
                                         "collect_network_info", "list_network_instance", "delete_network_instance",
                                         "get_network_instance_config", "list_network_instance_meta"]),
    ("", "peer_rpc.PeerCenterRpc", ["report_peers", "get_global_peer_map"]),
    ("", "api.instance.CredentialManageRpc", ["generate_credential", "revoke_credential", "list_credentials"]),
]
WEB = "api.manage.WebClientService"
PEERS = "api.instance.PeerManageRpc"


def config(name, secret, listener=None, peer=None):
    NetworkConfig = SCHEMA("api.manage.NetworkConfig")
    c = NetworkConfig(network_name=name, network_secret=secret, no_tun=True,
                      listener_urls=[listener] if listener else [])
    c.networking_method = 2  # standalone
    if peer:
        c.networking_method = 1  # manual
        c.peer_urls.append(peer)
    return c


class Node:
    """A daemon node on a portal of its own, with a configuration and a log folder; standard output to a file."""

    def __init__(self, base, user=None, extra=()):
        self.base = base
        self.config_dir = os.path.join(base, "configs")
        self.log_dir = os.path.join(base, "logs")
        os.makedirs(self.config_dir, exist_ok=True)
        os.makedirs(self.log_dir, exist_ok=True)
        self.port = free_port()
        self.out_path = os.path.join(base, "node.out")
        self.out = open(self.out_path, "w")
        self.err = open(os.path.join(base, "node.err"), "w")
        prefix = []
        if user is not None:
            for path in (base, self.config_dir, self.log_dir):
                os.chown(path, user, user)
            prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
        self.proc = subprocess.Popen(prefix + [NODE, "--daemon", "--config-dir", self.config_dir, "--rpc-portal",
                                               "127.0.0.1:%d" % self.port, "--file-log-dir", self.log_dir,
                                               "--file-log-level", "info", *extra],
                                     env=clean_env(), stdout=self.out, stderr=self.err, cwd=base)
        try:
            deadline = time.monotonic() + LOADED
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    with self.client() as c:
                        c.call(WEB, "list_network_instance")
                    return
                except (OSError, EOFError):
                    time.sleep(0.05)
            raise AssertionError("the node's portal never answered")
        except BaseException:
            # Whatever ends the start, the node does not outlive it.
            self.stop()
            raise

    def client(self):
        return Session(tarnwick_rpc.Client(SCHEMA, self.port))

    def output(self):
        self.out.flush()
        with open(self.out_path) as f:
            return f.read()

    def log(self):
        with open(os.path.join(self.log_dir, "tarnwick.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        try:
            if self.proc.poll() is None:
                wait_until_it_catches(self.proc)
                self.proc.terminate()
                self.proc.wait(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.out.close()
            self.err.close()


class Session:
    def __init__(self, client):
        self.c = client

    def __enter__(self):
        return self.c

    def __exit__(self, *exc):
        self.c.close()


def eventually(check, limit=LOADED):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def by_name(name):
    return SCHEMA("api.instance.InstanceIdentifier")(instance_selector={"name": name})


def by_id(schema_uuid):
    return SCHEMA("api.instance.InstanceIdentifier")(id=schema_uuid)


class ManagementApi(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.node = Node(self.dir.name)
        self.client = tarnwick_rpc.Client(SCHEMA, self.node.port)

    def tearDown(self):
        self.client.close()
        self.node.stop()
        self.dir.cleanup()

    def run_instance(self, cfg, **fields):
        """The id of the instance run from `cfg`, once its services answer."""
        answer = self.client.call(WEB, "run_network_instance", config=cfg, **fields)
        inst = uuid_text(answer.inst_id)

        def serves():
            try:
                return self.client.call(PEERS, "show_node_info", instance=by_id(uuid_message(SCHEMA, inst)))
            except RpcFailed as e:
                if e.text != "Execution error: Instance not found or API service not available":
                    raise
                return None

        self.assertTrue(eventually(serves), "instance %s never served" % inst)
        return inst

    def fails(self, service, method, text, **kw):
        with self.assertRaises(RpcFailed) as caught:
            self.client.call(service, method, **kw)
        self.assertEqual(caught.exception.text, text)

    def test_every_method_by_its_index_and_the_indices_around_them(self):
        for domain, service, names in ENTRIES:
            with self.subTest(service=service, domain=domain):
                self.assertEqual(SCHEMA.method_names(service), names)
                short = service.rsplit(".", 1)[1]
                for index in (0, len(names) + 1):
                    reply = self.client.call_raw(short, index, b"", domain=domain)
                    self.assertEqual(tarnwick_rpc.error_text(reply.error),
                                     "Invalid method index: %d, service: %s" % (index, short))
                for index in range(1, len(names) + 1):
                    reply = self.client.call_raw(short, index, b"", domain=domain)
                    if reply.HasField("error"):
                        self.assertEqual(reply.error.WhichOneof("error_kind"), "execute_error", names[index - 1])
        # No proxy kind under the empty domain, no service under another.
        reply = self.client.call_raw("TcpProxyRpc", 1, b"")
        self.assertEqual(reply.error.WhichOneof("error_kind"), "invalid_service")

    def test_broken_requests_fail_to_decode_and_unknown_fields_are_skipped(self):
        inst = self.run_instance(config("wire", "wire-secret"))
        request = SCHEMA("api.manage.ListNetworkInstanceMetaRequest")(inst_ids=[uuid_message(SCHEMA, inst)])
        whole = request.SerializeToString()
        index, _, Response = SCHEMA.method(WEB, "list_network_instance_meta")
        for cut in (whole[:-1], whole[:1], b"\x0a\x7f"):
            reply = self.client.call_raw("WebClientService", index, cut)
            self.assertEqual(reply.error.WhichOneof("error_kind"), "proto_decode_error", cut.hex())
        # Field 99 (varint) and field 100 (bytes) are not the request's: skipped, the rest read.
        reply = self.client.call_raw("WebClientService", index, whole + b"\x98\x06\x07\xa2\x06\x02hi")
        self.assertFalse(reply.HasField("error"))
        metas = Response()
        metas.ParseFromString(reply.response)
        self.assertEqual([uuid_text(m.inst_id) for m in metas.metas], [inst])
        # An empty response is zero bytes.
        reply = self.client.call_raw("TcpProxyRpc", 1, b"", domain="tcp")
        self.assertFalse(reply.HasField("error"))
        self.assertEqual(reply.response, b"")

    def test_instance_selection_with_none_one_and_two_instances(self):
        none = "Execution error: No instance matches the selector"
        self.fails(PEERS, "show_node_info", none)
        self.fails("peer_rpc.PeerCenterRpc", "get_global_peer_map", none)
        self.fails("peer_rpc.PeerCenterRpc", "report_peers", "Execution error: not implemented for management API")
        first = self.run_instance(config("sel-a", "sel-secret-a"))
        # The only instance, by no selection, by its name (the network's) and by its id; names compared exactly.
        hosts = set()
        for selector in (None, by_name("sel-a"), by_id(uuid_message(SCHEMA, first))):
            hosts.add(self.client.call(PEERS, "show_node_info", instance=selector).node_info.hostname)
        self.assertEqual(len(hosts), 1)
        self.fails(PEERS, "show_node_info", none, instance=by_name("Sel-a"))
        self.fails(PEERS, "show_node_info", none, instance=by_name("sel-a "))
        self.fails(PEERS, "show_node_info", none, instance=by_name("default"))
        self.fails(PEERS, "show_node_info", "Execution error: Instance not found or API service not available",
                   instance=by_id(SCHEMA("common.UUID")()))
        self.client.call("peer_rpc.PeerCenterRpc", "get_global_peer_map")
        self.run_instance(config("sel-b", "sel-secret-b"))
        self.fails(PEERS, "list_route", "Execution error: 2 instances match the selector, please specify the "
                   "instance ID")
        self.fails(PEERS, "list_route", "Execution error: 2 instances match the selector, please specify the "
                   "instance ID", instance=SCHEMA("api.instance.InstanceIdentifier")(instance_selector={}))
        self.fails("peer_rpc.PeerCenterRpc", "get_global_peer_map",
                   "Execution error: PeerCenter management RPC cannot select an instance automatically when "
                   "multiple instances are running; please use an API that allows specifying an instance "
                   "identifier.")
        self.client.call(PEERS, "list_route", instance=by_id(uuid_message(SCHEMA, first)))
        self.fails("api.instance.TcpProxyRpc", "list_tcp_proxy_entry",
                   "Execution error: TCP proxy service not found for kcp_src", domain="kcp_src",
                   instance=by_id(uuid_message(SCHEMA, first)))

    def test_run_retain_delete_meta_and_config_of_instances_with_their_files(self):
        cfg = config("ctl", "ctl-secret")
        inst = self.run_instance(cfg)
        path = os.path.join(self.node.config_dir, inst + ".toml")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            written = tomllib.load(f)
        self.assertEqual(written["network_identity"], {"network_name": "ctl", "network_secret": "ctl-secret"})
        self.assertEqual(written["instance_id"], inst)
        self.assertTrue(eventually(lambda: self.node.output().count("instance %s started\n" % inst) == 1))
        # Again without overwrite: the same id, nothing printed; with it, started anew.
        self.assertEqual(self.run_instance(cfg, inst_id=uuid_message(SCHEMA, inst)), inst)
        self.assertEqual(self.node.output().count("instance %s started\n" % inst), 1)
        cfg.hostname = "replaced-host"
        self.assertEqual(self.run_instance(cfg, inst_id=uuid_message(SCHEMA, inst), overwrite=True), inst)
        self.assertTrue(eventually(lambda: self.node.output().count("instance %s started\n" % inst) == 2))
        with open(path, "rb") as f:
            self.assertEqual(tomllib.load(f)["hostname"], "replaced-host")
        # A file nobody may write keeps its instance.
        os.chmod(path, 0o444)
        self.fails(WEB, "run_network_instance", "Execution error: config file %s is read-only, cannot be "
                   "overwritten" % path, config=cfg, inst_id=uuid_message(SCHEMA, inst), overwrite=True)
        os.chmod(path, 0o600)
        got = self.client.call(WEB, "get_network_instance_config", inst_id=uuid_message(SCHEMA, inst))
        self.assertEqual(got.config.network_secret, "ctl-secret")
        self.assertEqual(got.config.hostname, "replaced-host")
        self.assertEqual(got.source, 1)  # User
        second = self.run_instance(config("ctl-2", "ctl-secret-2"), source=2)
        unknown = "00000000-0000-4000-8000-000000000009"
        metas = self.client.call(WEB, "list_network_instance_meta",
                                 inst_ids=[uuid_message(SCHEMA, i) for i in (second, unknown, inst)]).metas
        self.assertEqual([(uuid_text(m.inst_id), m.network_name, m.source, m.instance_name) for m in metas],
                         [(second, "ctl-2", 2, "ctl-2"), (inst, "ctl", 1, "ctl")])
        listed = self.client.call(WEB, "list_network_instance").inst_ids
        self.assertEqual(sorted(uuid_text(i) for i in listed), sorted([inst, second]))
        left = self.client.call(WEB, "retain_network_instance", inst_ids=[uuid_message(SCHEMA, inst)])
        self.assertEqual([uuid_text(i) for i in left.remain_inst_ids], [inst])
        self.assertTrue(eventually(lambda: "instance [%s] retained\n" % inst in self.node.output()))
        left = self.client.call(WEB, "delete_network_instance", inst_ids=[uuid_message(SCHEMA, inst)])
        self.assertEqual(list(left.remain_inst_ids), [])
        self.assertFalse(os.path.exists(path))

    def test_file_instances_of_the_environment_and_of_other_names_are_protected(self):
        self.node.stop()
        env_id, foreign_id = "33333333-3333-4333-8333-333333333333", "22222222-2222-4222-8222-222222222222"
        with open(os.path.join(self.node.config_dir, "env.toml"), "w") as f:
            f.write('instance_id = "%s"\nlisteners = []\nstun_servers = []\n[flags]\nno_tun = true\n'
                    '[network_identity]\nnetwork_name = "${TARNWICK_TEST_UNSET:-env-net}"\n'
                    'network_secret = "env-file-secret"\n[secure_mode]\nenabled = false\n'
                    'local_private_key = "ZW52LWZpbGUta2V5"\n' % env_id)
        with open(os.path.join(self.node.config_dir, "foreign.toml"), "w") as f:
            f.write('instance_id = "%s"\nlisteners = []\nstun_servers = []\n[flags]\nno_tun = true\n'
                    '[network_identity]\nnetwork_name = "foreign"\n' % foreign_id)
        self.client.close()
        self.node = Node(self.dir.name)
        self.client = tarnwick_rpc.Client(SCHEMA, self.node.port)
        self.assertTrue(eventually(lambda: len(self.client.call(WEB, "list_network_instance").inst_ids) == 2))
        metas = self.client.call(WEB, "list_network_instance_meta",
                                 inst_ids=[uuid_message(SCHEMA, i) for i in (env_id, foreign_id)]).metas
        self.assertEqual([m.config_permission for m in metas], [3, 2])
        self.fails(WEB, "run_network_instance", "Execution error: instance %s is read-only, cannot be overwritten"
                   % env_id, config=config("x", "y"), inst_id=uuid_message(SCHEMA, env_id), overwrite=True)
        self.fails(WEB, "get_network_instance_config", "Execution error: Configuration for instance %s is read-only "
                   "(uses environment variables) and cannot be retrieved via API. Please access the configuration "
                   "file directly on the file system." % env_id, inst_id=uuid_message(SCHEMA, env_id))
        # The configuration service answers it with its secrets masked.
        masked = self.client.call("api.config.ConfigRpc", "get_config",
                                  instance=by_id(uuid_message(SCHEMA, env_id))).config
        self.assertEqual((masked.network_name, masked.network_secret, masked.secure_mode.local_private_key),
                         ("env-net", "********", "********"))
        left = self.client.call(WEB, "delete_network_instance",
                                inst_ids=[uuid_message(SCHEMA, i) for i in (env_id, foreign_id)])
        self.assertEqual(sorted(uuid_text(i) for i in left.remain_inst_ids), sorted([env_id, foreign_id]))
        self.assertEqual(sorted(os.listdir(self.node.config_dir)), ["env.toml", "foreign.toml"])
        # Neither file names its instance: both are "default", exactly so.
        self.fails(PEERS, "show_node_info", "Execution error: 2 instances match the selector, please specify the "
                   "instance ID", instance=by_name("default"))
        # Retain passes over NO_DELETE and removes no file.
        left = self.client.call(WEB, "retain_network_instance", inst_ids=[uuid_message(SCHEMA, env_id)])
        self.assertEqual([uuid_text(i) for i in left.remain_inst_ids], [env_id])
        self.assertEqual(sorted(os.listdir(self.node.config_dir)), ["env.toml", "foreign.toml"])
        self.client.call(PEERS, "show_node_info", instance=by_name("default"))
        self.fails(PEERS, "show_node_info", "Execution error: No instance matches the selector",
                   instance=by_name("Default"))

    def test_a_debug_level_set_through_the_portal_reaches_the_log_file(self):
        logger = "api.logger.LoggerRpc"
        self.assertEqual(self.client.call(logger, "get_logger_config").level, 3)
        self.client.call(logger, "set_logger_config", level=4)
        self.assertEqual(self.client.call(logger, "get_logger_config").level, 4)
        self.assertTrue(eventually(lambda: "new filter level: debug" in self.node.log()), self.node.log()[-2000:])
        self.run_instance(config("dbg", "dbg-secret"))
        self.assertTrue(eventually(lambda: re.search(r"\bDEBUG\b", self.node.log())), self.node.log()[-2000:])
        for level, answer in ((2, 2), (9, 0), (-1, 0), (5, 5)):
            self.client.call(logger, "set_logger_config", level=level)
            self.assertEqual(self.client.call(logger, "get_logger_config").level, answer, level)

    def test_no_secret_of_a_request_or_reply_reaches_a_trace_log(self):
        self.client.call("api.logger.LoggerRpc", "set_logger_config", level=5)
        self.assertTrue(eventually(lambda: "new filter level: trace" in self.node.log()))
        cfg = config("traced", "traced-network-secret-77")
        cfg.secure_mode.enabled = False
        cfg.secure_mode.local_private_key = "dHJhY2VkLXByaXZhdGUta2V5"
        group = cfg.acl.acl_v1.group.declares.add()
        group.group_name, group.group_secret = "g", "traced-group-secret-88"
        inst = self.run_instance(cfg)
        self.client.call(WEB, "validate_config", config=cfg)
        got = self.client.call("api.config.ConfigRpc", "get_config", instance=by_id(uuid_message(SCHEMA, inst)))
        self.assertEqual(got.config.network_secret, "traced-network-secret-77")
        self.client.call(WEB, "get_network_instance_config", inst_id=uuid_message(SCHEMA, inst))
        self.client.call(WEB, "collect_network_info")
        log = self.node.log()
        # The RPC layer traced the requests and replies, envelopes only.
        self.assertIn("Received request packet", log)
        self.assertIn("body_len: ", log)
        for secret in ("traced-network-secret-77", "dHJhY2VkLXByaXZhdGUta2V5", "traced-group-secret-88"):
            self.assertNotIn(secret, log)

    def test_statistics_as_records_and_as_prometheus_text(self):
        from prometheus_client.parser import text_string_to_metric_families
        port = free_port()
        name = 'st"a\\ts\nname'
        self.run_instance(config(name, "stats-secret", listener="tcp://127.0.0.1:%d" % port))
        other = self.run_instance(config(name, "stats-secret", peer="tcp://127.0.0.1:%d" % port))
        selector = by_id(uuid_message(SCHEMA, other))

        def texts():
            records = self.client.call("api.instance.StatsRpc", "get_stats", instance=selector).metrics
            text = self.client.call("api.instance.StatsRpc", "get_prometheus_stats",
                                    instance=selector).prometheus_text
            return (records, text) if records and "network_name" in text else None

        got = eventually(texts)
        self.assertTrue(got, "no labelled series appeared")
        records, text = got
        families = list(text_string_to_metric_families(text))
        self.assertEqual(text.count("# TYPE "), len(families))
        self.assertTrue(all(f.type == "counter" for f in families))
        self.assertNotIn("\n\n\n", text)
        self.assertTrue(text.endswith("\n") and not text.endswith("\n\n") and not text.startswith("\n"))
        parsed = {}
        for family in families:
            for sample in family.samples:
                if sample.name.endswith("_created"):
                    continue
                parsed[(family.name, tuple(sorted(sample.labels.items())))] = sample.value
        # Exact values from the raw lines (the parser gives floats), in the records' order; counters only grow,
        # so the text, taken after the records, holds at least each record's value.
        lines = [line for line in text.split("\n") if line and not line.startswith("#")]
        self.assertEqual(len(lines), len(records))
        for record, line in zip(records, lines):
            key = (record.name, tuple(sorted(record.labels.items())))
            self.assertIn(key, parsed)
            self.assertTrue(line.startswith(record.name))
            self.assertGreaterEqual(int(line.rsplit(" ", 1)[1]), record.value)
        self.assertIn('network_name="st\\"a\\\\ts\\nname"', text)
        self.assertTrue(any(dict(k[1]).get("network_name") == name for k in parsed))


# Serves GET /metrics with the Prometheus text one instance's StatsRpc answers through the portal, fetched anew for
# every scrape: the way a scraper meets the node.
METRICS_SHIM = r"""
import http.server, sys
sys.path.insert(0, sys.argv[1])
import tarnwick_rpc
schema = tarnwick_rpc.Schema(sys.argv[2])
portal, inst = int(sys.argv[3]), sys.argv[4]

repeated = open(sys.argv[5]).read()

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/repeated":
            text = repeated
        else:
            c = tarnwick_rpc.Client(schema, portal)
            try:
                selector = schema("api.instance.InstanceIdentifier")(id=tarnwick_rpc.uuid_message(schema, inst))
                text = c.call("api.instance.StatsRpc", "get_prometheus_stats", instance=selector).prometheus_text
            finally:
                c.close()
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


class PrometheusScrape(unittest.TestCase):
    """The statistics text of two connected instances: promtool finds no parse error in it, and a real Prometheus
    server, scraping it through a shim that asks the portal, sees the target up and stores its series and labels."""

    def setUp(self):
        for tool in ("promtool", "prometheus"):
            self.assertTrue(shutil.which(tool), "%s (Debian's prometheus package) is needed" % tool)
        self.dir = tempfile.TemporaryDirectory()
        self.node = Node(os.path.join(self.dir.name, "node"))
        self.client = tarnwick_rpc.Client(SCHEMA, self.node.port)
        self.processes = []
        self.files = []

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        for f in self.files:
            f.close()
        self.client.close()
        self.node.stop()
        self.dir.cleanup()

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.processes.append(p)
        return p

    def get_json(self, port, path):
        import json
        import urllib.request
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
            return json.load(r)

    def test_promtool_reads_the_text_and_a_prometheus_server_scrapes_it(self):
        import urllib.parse
        port = free_port()
        name = 'scr"ape\\d'
        ManagementApi.run_instance(self, config(name, "scrape-secret", listener="tcp://127.0.0.1:%d" % port))
        inst = ManagementApi.run_instance(self, config(name, "scrape-secret", peer="tcp://127.0.0.1:%d" % port))
        selector = by_id(uuid_message(SCHEMA, inst))

        def labelled_text():
            text = self.client.call("api.instance.StatsRpc", "get_prometheus_stats",
                                    instance=selector).prometheus_text
            return text if "network_name=" in text else None

        text = eventually(labelled_text)
        self.assertTrue(text, "no labelled series appeared")
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                              timeout=60)
        # Status 3 is lint only (no HELP lines, counters without "_total", "ms" in a name); a text it cannot
        # parse gives 1 and "error while linting".
        self.assertEqual(lint.returncode, 3, lint)
        self.assertNotIn("error", lint.stdout + lint.stderr)
        self.assertIn('counter metrics should have "_total" suffix', lint.stdout + lint.stderr)

        repeated_path = os.path.join(self.dir.name, "repeated.prom")
        with open(repeated_path, "w") as f:
            f.write(subprocess.run([STATS_TEXT_PROBE], capture_output=True, text=True, check=True).stdout)
        shim = self.start(["/usr/bin/python3", "-c", METRICS_SHIM, os.path.dirname(tarnwick_rpc.__file__),
                           SCHEMA_SET, str(self.node.port), inst, repeated_path], stdout=subprocess.PIPE, text=True)
        shim_port = int(shim.stdout.readline())
        web_port = free_port()
        config_path = os.path.join(self.dir.name, "prometheus.yml")
        with open(config_path, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: node\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n"
                    "  - job_name: repeated\n    metrics_path: /repeated\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % (shim_port, shim_port))
        storage = os.path.join(self.dir.name, "tsdb")
        log = open(os.path.join(self.dir.name, "prometheus.log"), "w")
        self.files.append(log)
        self.start(["prometheus", "--config.file", config_path, "--storage.tsdb.path", storage,
                    "--web.listen-address", "127.0.0.1:%d" % web_port], stdout=log, stderr=log)

        def target_up():
            try:
                targets = self.get_json(web_port, "/api/v1/targets")["data"]["activeTargets"]
            except OSError:
                return None
            up = len(targets) == 2 and all(t["health"] == "up" for t in targets)
            return targets if up else None

        targets = eventually(target_up)
        with open(log.name) as f:
            self.assertTrue(targets, "the target never came up: %s" % f.read()[-3000:])
        records = self.client.call("api.instance.StatsRpc", "get_stats", instance=selector).metrics
        labelled = [r for r in records if "network_name" in r.labels]
        self.assertTrue(labelled)
        wanted = labelled[0]

        def stored():
            query = urllib.parse.quote('%s{network_name=%s}' % (wanted.name, json_quote(name)))
            result = self.get_json(web_port, "/api/v1/query?query=" + query)["data"]["result"]
            return result or None

        result = eventually(stored)
        self.assertTrue(result, "series %s not queryable" % wanted.name)
        for series in result:
            self.assertEqual(series["metric"]["__name__"], wanted.name)
            self.assertEqual(series["metric"]["network_name"], name)
            self.assertGreaterEqual(int(series["value"][1]), 0)
        self.assertIn(dict(wanted.labels), [{k: v for k, v in s["metric"].items() if k not in ("__name__", "job",
                                                                                             "instance")}
                                            for s in result])
        # The series whose label key was held twice is stored with the later value only.
        query = urllib.parse.quote('peer_rpc_errors{job="repeated",network_name="repeated-key"}')
        result = eventually(lambda: self.get_json(web_port, "/api/v1/query?query=" + query)["data"]["result"])
        self.assertEqual(len(result), 1, result)
        self.assertEqual(result[0]["metric"]["status"], "second")
        self.assertEqual(result[0]["value"][1], "5")


def json_quote(text):
    import json
    return json.dumps(text)


class LocalUsers(unittest.TestCase):
    """Which local users a node's portal serves on loopback: its own user and root; another user is refused before
    any request is read."""

    def setUp(self):
        self.assertEqual(os.geteuid(), 0, "these checks start processes as other users and so need root")
        self.assertTrue(shutil.which("setpriv"), "setpriv (util-linux) is needed")
        self.dir = tempfile.TemporaryDirectory()
        os.chmod(self.dir.name, 0o755)

    def tearDown(self):
        self.dir.cleanup()

    def client_as(self, uid, port):
        """The answer of list_network_instance to a client run as `uid`, or the text of its failure."""
        script = ("import sys; sys.path.insert(0, %r); import tarnwick_rpc\n"
                  "c = tarnwick_rpc.Client(tarnwick_rpc.Schema(%r), %d, timeout=%d)\n"
                  "try:\n    print(len(c.call(%r, 'list_network_instance').inst_ids))\n"
                  "except (EOFError, ConnectionError) as e:\n    print('closed')\n"
                  % (os.path.dirname(tarnwick_rpc.__file__), SCHEMA_SET, port, int(LOADED), WEB))
        prefix = [] if uid == 0 else ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
        done = subprocess.run(prefix + ["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                              timeout=LOADED * 2)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_a_root_node_serves_root_and_refuses_another_user(self):
        node = Node(os.path.join(self.dir.name, "root"))
        try:
            self.assertEqual(self.client_as(0, node.port), "0")
            self.assertEqual(self.client_as(NOBODY, node.port), "closed")
            self.assertTrue(eventually(lambda: "portal client of uid %d refused: not the node's user" % NOBODY
                                       in node.log()), node.log()[-2000:])
        finally:
            node.stop()

    def test_a_node_of_another_user_serves_that_user_and_root_only(self):
        base = os.path.join(self.dir.name, "nobody")
        os.mkdir(base)
        node = Node(base, user=NOBODY)
        try:
            self.assertEqual(self.client_as(NOBODY, node.port), "0")
            self.assertEqual(self.client_as(0, node.port), "0")
            self.assertEqual(self.client_as(NOBODY - 1, node.port), "closed")
        finally:
            node.stop()

    def test_clients_past_the_sixty_fourth_wait_until_one_leaves(self):
        node = Node(os.path.join(self.dir.name, "many"))
        try:
            held = [tarnwick_rpc.Client(SCHEMA, node.port) for _ in range(64)]
            for c in held:
                c.call(WEB, "list_network_instance")
            late = tarnwick_rpc.Client(SCHEMA, node.port, timeout=2)
            with self.assertRaises(socket.timeout):
                late.call(WEB, "list_network_instance")
            late.close()
            held.pop().close()
            waiting = tarnwick_rpc.Client(SCHEMA, node.port, timeout=LOADED)
            self.assertEqual(len(waiting.call(WEB, "list_network_instance").inst_ids), 0)
            waiting.close()
            for c in held:
                c.close()
        finally:
            node.stop()


if __name__ == "__main__":
    unittest.main()
