"""A real tarnwick-core against the Python configuration server (tests/oracles/config_server.py) on loopback: the
plain and the secure link, the heartbeat's fields, management calls over the link against the same calls over the
portal, and the loop's reactions to a refused connection, an unanswered probe, secure mode against a plain server,
bad Noise replies, slow and missing heartbeat answers, forged secure packets and a server that closes.

usage: config_server_test.py TARNWICK_CORE SCHEMA_SET"""
import datetime
import os
import socket
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "oracles"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "python"))
import config_server  # noqa: E402
import tarnwick_rpc  # noqa: E402

NODE, SCHEMA = sys.argv[1], sys.argv[2]
LIMIT = 30  # seconds any awaited event may take on a loaded machine
WCS = "api.manage.WebClientService"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    def __init__(self, server_port, *options, tz="UTC"):
        self.dir = tempfile.mkdtemp(prefix="web-client-")
        self.portal = free_port()
        self.log_path = os.path.join(self.dir, "node.log")
        self.log = open(self.log_path, "w")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
        env["TZ"] = tz
        os.makedirs(os.path.join(self.dir, "conf"))
        self.proc = subprocess.Popen(
            [NODE, "--config-server", "tcp://127.0.0.1:%d/user-token-1" % server_port, "--machine-id", "web-test-box",
             "--config-dir", os.path.join(self.dir, "conf"), "--rpc-portal", "127.0.0.1:%d" % self.portal,
             "--console-log-level", "debug", *options],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_log(self, needle, count=1, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.text().count(needle) >= count:
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("%r x%d not logged:\n%s" % (needle, count, self.text()[-4000:]))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def connection(server, number, kind=None):
    assert server.wait_for(lambda: len(server.connections) >= number, LIMIT), "no connection %d" % number
    conn = server.connections[number - 1]
    if kind:
        assert server.wait_for(lambda: conn.kind is not None or conn.closed, LIMIT)
        check(conn.kind == kind, "connection %d is %s" % (number, conn.kind))
    return conn


def config_toml(name):
    return 'instance_name = "%s"\n[network_identity]\nnetwork_name = "net-%s"\nnetwork_secret = "s"\n' % (name, name)


def drive_instances(server, conn, node):
    """Runs, lists and deletes an instance through the link; the heartbeat and the portal agree."""
    schema = server.schema
    config = schema("api.manage.NetworkConfig")(network_name="web-net", network_secret="web-secret", no_tun=True)
    config.networking_method = 2  # standalone
    answer, error = conn.call(WCS, "run_network_instance", config=config)
    check(error is None, "run_network_instance: %s" % error)
    if error:
        return
    inst = tarnwick_rpc.uuid_text(answer.inst_id)
    listed, error = conn.call(WCS, "list_network_instance")
    check(error is None and inst in [tarnwick_rpc.uuid_text(u) for u in listed.inst_ids], "listed %s" % error)
    seen = len(conn.heartbeats)
    conn.wait_heartbeats(seen + 2, LIMIT)
    last = conn.heartbeats[-1][1]
    check(inst in [tarnwick_rpc.uuid_text(u) for u in last.running_network_instances], "heartbeat lists instance")
    portal = tarnwick_rpc.Client(schema, node.portal)
    try:
        via_portal = portal.call(WCS, "list_network_instance")
        check(sorted(tarnwick_rpc.uuid_text(u) for u in via_portal.inst_ids) ==
              sorted(tarnwick_rpc.uuid_text(u) for u in listed.inst_ids), "portal and session list alike")
    finally:
        portal.close()
    deleted, error = conn.call(WCS, "delete_network_instance", inst_ids=[answer.inst_id])
    check(error is None, "delete: %s" % error)
    seen = len(conn.heartbeats)
    conn.wait_heartbeats(seen + 2, LIMIT)
    check(not conn.heartbeats[-1][1].running_network_instances, "heartbeat after delete lists nothing")


def check_heartbeat_fields(conn, tz_suffix):
    hb = conn.heartbeats[0][1]
    check(hb.user_token == "user-token-1", "user token %r" % hb.user_token)
    check(hb.support_config_source, "support_config_source")
    check(hb.device_os.os_type == "linux" and hb.device_os.version, "device os %s" % hb.device_os)
    check(hb.tarnwick_version != "", "version")
    check(hb.hostname != "", "hostname")
    inst = uuid.UUID(tarnwick_rpc.uuid_text(hb.inst_id))
    check(inst.version == 4, "inst_id v4 %s" % inst)
    for _, beat, _ in conn.heartbeats:
        parsed = datetime.datetime.fromisoformat(beat.report_time)
        check(parsed.tzinfo is not None and beat.report_time.endswith(tz_suffix),
              "report_time %s (%s)" % (beat.report_time, tz_suffix))
        check(beat.inst_id == hb.inst_id and beat.machine_id == hb.machine_id, "fields stay for the session")
        check(abs((datetime.datetime.now(datetime.timezone.utc) - parsed).total_seconds()) < 600, "time near now")
    check(not hb.running_network_instances, "no instances at start")


def case_plain():
    server = config_server.ConfigServer(SCHEMA)
    node = Node(server.port, tz="Asia/Kathmandu")
    try:
        conn = connection(server, 1, "legacy")
        check(conn.wait_heartbeats(3, LIMIT), "three plain heartbeats")
        check(len(conn.probes) == 1 and conn.probes[0].algo == 1 and conn.probes[0].accepted_algo == 2,
              "first probe uncompressed, zstd accepted: %s" % conn.probes)
        check(all(algo in (1, 2) for _, _, algo in conn.heartbeats), "heartbeat algorithms")
        check_heartbeat_fields(conn, "+05:45")
        drive_instances(server, conn, node)
        machine = conn.heartbeats[0][1].machine_id
        first_inst = conn.heartbeats[0][1].inst_id
        # A server that closes: the node reconnects without the 1-second wait.
        closed_at = time.monotonic()
        conn.close()
        again = connection(server, 2, "legacy")
        check(again.wait_heartbeats(1, LIMIT), "heartbeat after reconnect")
        check(again.heartbeats[0][1].machine_id == machine and again.heartbeats[0][1].inst_id != first_inst,
              "same machine id, new inst id")
        check(not [w for w in node.text().splitlines() if "retrying in 1 seconds" in w], "no retry after a close")
        print("plain: reconnected after %.2f s" % (again.heartbeats[0][0] - closed_at))
        node.wait_log("Successfully connected to", 2)
        check("user-token-1" not in node.text(), "the user token never reaches the log")
    finally:
        node.stop()
        server.close()


def case_secure():
    server = config_server.ConfigServer(SCHEMA)
    server.behaviour.encryption = True
    node = Node(server.port)
    try:
        probe = connection(server, 1, "legacy")
        check(probe.wait_closed(LIMIT), "the probe's connection is closed before the secure one")
        conn = connection(server, 2, "secure")
        check(len(conn.first_frame) == 64, "message-1 packet is %d bytes" % len(conn.first_frame))
        check(conn.header_of_msg1 == (0, 0, 1, 0, 1, 0, 48), "message-1 header %s" % (conn.header_of_msg1,))
        check(conn.wait_heartbeats(3, LIMIT), "three secure heartbeats")
        check(not probe.heartbeats, "no heartbeat over the probe's link")
        check_heartbeat_fields(conn, "+00:00")
        drive_instances(server, conn, node)
        tails = list(server.tails)
        check(all(epoch == 0 for epoch, _ in tails), "epoch 0")
        check([s for _, s in tails] == sorted(set(s for _, s in tails)), "sequence numbers grow")
        node.wait_log("Server supports encryption, reconnecting with secure tunnel")
        # A forged secure packet (a fresh sequence number under a key of its own): refused by the node's receiving
        # half; the link goes and comes back.
        forged = (config_server.HEADER.pack(0, 0, 1, 1, 1, 0, 20) + os.urandom(20 + 16) +
                  config_server.struct.pack(">IQ", 0, 1 << 20))
        conn._send_frame(forged)
        check(conn.wait_closed(LIMIT), "a forged packet ends the session")
        check(server.wait_for(lambda: any(c.kind == "secure" and c.heartbeats
                                          for c in server.connections[2:]), LIMIT), "secure again after forgery")
        check("secure datagram decrypt failed" in node.text(), "the refusal is logged")
    finally:
        node.stop()
        server.close()


def case_secure_mode_against_plain():
    server = config_server.ConfigServer(SCHEMA)
    node = Node(server.port, "--secure-mode")
    try:
        conn = connection(server, 1, "legacy")
        answer, error = conn.call(WCS, "list_network_instance")
        check(answer is None and "Invalid service name" in (error or ""), "no service over plain: %s" % error)
        node.wait_log("secure-mode enabled but server does not support encryption, retrying in 1 seconds...", 2)
        connection(server, 2, "legacy")
        check(all(not c.heartbeats for c in server.connections), "no heartbeat under secure mode")
    finally:
        node.stop()
        server.close()


def case_refused():
    port = free_port()  # nothing listens there
    node = Node(port)
    try:
        node.wait_log("Failed to connect to the server, retrying in 1 seconds...", 3)
        check("Successfully connected" not in node.text(), "never connected")
    finally:
        node.stop()


def case_probe_unanswered():
    server = config_server.ConfigServer(SCHEMA)
    server.behaviour.encryption = "silent"
    node = Node(server.port)
    try:
        conn = connection(server, 1, "legacy")
        start = time.monotonic()
        check(conn.wait_heartbeats(1, LIMIT), "legacy kept after an unanswered probe")
        check(conn.heartbeats[0][0] - start >= 2.5, "first heartbeat only after the probe's 3 s")
        node.wait_log("GetFeature rpc timeout, fallback to legacy tunnel")
        check(len(server.connections) == 1, "the same connection kept")
    finally:
        node.stop()
        server.close()


def case_probe_without_method():
    server = config_server.ConfigServer(SCHEMA)
    server.behaviour.encryption = None
    node = Node(server.port)
    try:
        conn = connection(server, 1, "legacy")
        check(conn.wait_heartbeats(2, LIMIT), "legacy kept after a failed probe")
        node.wait_log("GetFeature rpc failed, fallback to legacy tunnel")
    finally:
        node.stop()
        server.close()


def case_bad_message_2():
    for mode, text in (("key31", "invalid web secure root key len: 31"), ("key33", "read noise msg2 failed"),
                       ("nomarker", "invalid noise msg2 magic")):
        server = config_server.ConfigServer(SCHEMA)
        server.behaviour.encryption = True
        server.behaviour.msg2 = mode
        node = Node(server.port)
        try:
            node.wait_log("Noise handshake failed, retrying in 1 seconds...")
            node.wait_log(text)
            connection(server, 3, "legacy")  # a fresh legacy connection and probe after the wait
            check(all(not c.heartbeats for c in server.connections), "%s: no heartbeat" % mode)
        finally:
            node.stop()
            server.close()


def case_slow_and_missing_heartbeats():
    server = config_server.ConfigServer(SCHEMA)
    server.behaviour.heartbeat_delay = lambda conn, i: 3.5 if (conn.number == 1 and i == 0) else 0.0
    server.behaviour.heartbeat_answer = lambda conn, i: not (conn.number == 1 and i == 6)
    node = Node(server.port)
    try:
        conn = connection(server, 1, "legacy")
        check(conn.wait_heartbeats(5, LIMIT), "beats after a slow answer")
        t = [b[0] for b in conn.heartbeats]
        # Three catch-up beats right behind the slow answer, then the grid again.
        catch_up = t[3] - t[1]
        check(catch_up < t[4] - t[3] + 0.5 and t[1] - t[0] >= 3.0, "catch-up: %s" % [round(x - t[0], 2) for x in t])
        # Heartbeat 6 is never answered: after 5 s the session ends and the node connects again.
        check(conn.wait_closed(LIMIT), "an unanswered heartbeat ends the session")
        check(len(conn.heartbeats) == 7, "no heartbeat after the unanswered one: %d" % len(conn.heartbeats))
        node.wait_log("heartbeat failed: Timeout")
        connection(server, 2, "legacy")
    finally:
        node.stop()
        server.close()


def case_compression():
    # A long host name makes every heartbeat shrink under zstd: sent compressed once the server declared zstd
    # acceptable (its answer to the probe already does), plain when it declared only "none". The probe, the first
    # request of the link, is always plain.
    for declare, expected in ((True, 2), (False, 1)):
        server = config_server.ConfigServer(SCHEMA)
        server.behaviour.declare_zstd = declare
        node = Node(server.port, "--hostname", "h" * 300)
        try:
            conn = connection(server, 1, "legacy")
            check(conn.wait_heartbeats(3, LIMIT), "heartbeats (zstd declared: %s)" % declare)
            check(conn.probes[0].algo == 1, "the probe is plain")
            algos = [algo for _, _, algo in conn.heartbeats]
            check(algos == [expected] * len(algos), "zstd declared %s: algorithms %s" % (declare, algos))
            check(conn.heartbeats[0][1].hostname == "h" * 300, "host name")
        finally:
            node.stop()
            server.close()


CASES = [case_plain, case_compression, case_secure, case_secure_mode_against_plain, case_refused, case_probe_unanswered,
         case_probe_without_method, case_bad_message_2, case_slow_and_missing_heartbeats]

if __name__ == "__main__":
    wanted = sys.argv[3:]
    for case in CASES:
        if wanted and case.__name__ not in wanted:
            continue
        print("==", case.__name__, flush=True)
        try:
            case()
        except Exception as e:  # noqa: BLE001 - one case's fault must not hide the others'
            FAILURES.append("%s: %r" % (case.__name__, e))
            print("FAIL:", case.__name__, e, flush=True)
    if FAILURES:
        print("\n".join(FAILURES))
        sys.exit(1)
    print("all passed")
