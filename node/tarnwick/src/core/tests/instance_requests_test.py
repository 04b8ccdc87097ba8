#!/usr/bin/python3
"""The management requests on instances, sent to a real tarnwick-core through its portal by the probe: runs that
start, keep or replace an instance and the configuration files they write (read by Python's tomllib), the lines the
node prints, an instance that fails and is reported by its error alone, retain, and the answers of configuration
patches, also for an instance that is not there."""
import datetime
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time
import tomllib
import unittest
import uuid

from signal_ready import wait_until_it_catches

from node_process_env import clean_env, free_port

NODE = sys.argv.pop(1)
PROBE = sys.argv.pop(1)
LOADED = 60.0  # how long one step of the node (its start, an answer, an event recorded) may take under load


def uuid_message(text):
    """The wire form of an instance id: four 32-bit parts, most significant first."""
    n = uuid.UUID(text).int
    return {"part%d" % (i + 1): (n >> (96 - 32 * i)) & 0xFFFFFFFF for i in range(4)}


def uuid_text(message):
    n = 0
    for i in range(4):
        n = (n << 32) | message.get("part%d" % (i + 1), 0)
    return str(uuid.UUID(int=n))


def standalone(name, listener=None, **fields):
    config = {"network_name": name, "network_secret": "secret-of-" + name, "networking_method": "Standalone",
              "listener_urls": [listener] if listener else []}
    config.update(fields)
    return config


class Node:
    """A daemon node with a configuration directory and a portal on loopback; its standard output goes to a file."""

    def __init__(self, config_dir, *options):
        self.port = free_port()
        self.out_path = os.path.join(config_dir, os.pardir, "node.out")
        self.out = open(self.out_path, "w")
        # The log goes to a file: a pipe nobody reads would hold the node once it is full.
        self.err_path = os.path.join(config_dir, os.pardir, "node.err")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([NODE, "--daemon", "--config-dir", config_dir, "--rpc-portal",
                                      "127.0.0.1:%d" % self.port, *options], env=clean_env(), stdout=self.out,
                                     stderr=self.err, text=True)
        deadline = time.monotonic() + LOADED
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.call("instances")[1] == 0:
                return
            time.sleep(0.05)
        self.stop()
        raise AssertionError("the node's portal never answered")

    def call(self, *calls):
        """(answer, exit status) of the probe: the answer maps each call to its value, failures under "errors"."""
        p = subprocess.run([PROBE, "tcp://127.0.0.1:%d" % self.port, *calls], capture_output=True, text=True,
                           timeout=60)
        if p.returncode not in (0, 3) or not p.stdout.strip():
            return None, p.returncode
        return json.loads(p.stdout), p.returncode

    def request(self, name, body):
        answer, _ = self.call("%s=%s" % (name, json.dumps(body)))
        assert answer is not None, name
        return answer[name], answer.get("errors", {}).get(name)

    def run(self, config, inst_id=None, **fields):
        body = dict(fields, config=config)
        if inst_id:
            body["inst_id"] = uuid_message(inst_id)
        answer, error = self.request("run", body)
        return (uuid_text(answer["inst_id"]) if answer else None), error

    def info(self, inst_id):
        answer, error = self.request("collect", {"inst_ids": [uuid_message(inst_id)]})
        assert error is None, error
        return answer["info"]["map"].get(inst_id)

    def printed(self):
        self.out.flush()
        with open(self.out_path) as f:
            return [line.rstrip("\n") for line in f if line.startswith("instance ")]

    def logged(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        try:
            if self.proc.poll() is None:
                wait_until_it_catches(self.proc)
                self.proc.terminate()
                self.proc.communicate(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.out.close()
            self.err.close()


def eventually(check, limit=20.0):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


class InstanceRequests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.config_dir = os.path.join(self.dir.name, "configs")
        os.mkdir(self.config_dir)
        self.node = Node(self.config_dir)

    def tearDown(self):
        self.node.stop()
        self.dir.cleanup()

    def file_of(self, inst_id):
        return os.path.join(self.config_dir, inst_id + ".toml")

    def read_file(self, inst_id):
        with open(self.file_of(inst_id), "rb") as f:
            return tomllib.load(f)

    def test_runs_start_keep_and_replace_an_instance_and_its_file(self):
        inst_id = "6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a"
        port = free_port()
        # The request's id wins over the one the configuration carries.
        started, error = self.node.run(standalone("first", "tcp://127.0.0.1:%d" % port,
                                                  instance_id=str(uuid.uuid4())), inst_id, source="Webhook")
        self.assertIsNone(error)
        self.assertEqual(started, inst_id)
        self.assertEqual(os.listdir(self.config_dir), [inst_id + ".toml"])
        self.assertEqual(stat.S_IMODE(os.stat(self.file_of(inst_id)).st_mode), 0o600)
        written = self.read_file(inst_id)
        self.assertEqual(written["instance_id"], inst_id)
        self.assertEqual(written["network_identity"]["network_name"], "first")
        self.assertEqual(self.node.printed(), ["instance %s started" % inst_id])

        # The same id without overwrite: the running instance and its file stay as they are, nothing is printed.
        kept, error = self.node.run(standalone("second"), inst_id)
        self.assertEqual((kept, error), (inst_id, None))
        self.assertEqual(self.read_file(inst_id), written)
        self.assertEqual(self.node.printed(), ["instance %s started" % inst_id])

        # With overwrite the old instance stops first: the new one listens on the same port, and the file holds the
        # new configuration; no source keeps the old instance's origin mark.
        replaced, error = self.node.run(standalone("second", "tcp://127.0.0.1:%d" % port), inst_id, overwrite=True)
        self.assertEqual((replaced, error), (inst_id, None))
        self.assertEqual(self.read_file(inst_id)["network_identity"]["network_name"], "second")
        self.assertEqual(self.node.printed(), ["instance %s started" % inst_id] * 2)
        info = eventually(lambda: (lambda i: i if i and i.get("running") else None)(self.node.info(inst_id)))
        self.assertTrue(info, "the replacement does not run")
        self.assertNotIn("error_msg", info)
        self.assertIn({"url": "tcp://127.0.0.1:%d" % port}, info["my_node_info"]["listeners"])
        meta, error = self.node.request("instance_meta", {"inst_ids": [uuid_message(inst_id)]})
        self.assertIsNone(error)
        self.assertEqual([(m["network_name"], m["source"]) for m in meta["metas"]], [("second", "Webhook")])

    def test_a_failed_instance_is_reported_by_its_error_and_replaced_without_overwrite(self):
        inst_id = "0b6f7c1e-3d2a-4f5b-8c9d-0e1f2a3b4c5d"
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            url = "tcp://127.0.0.1:%d" % taken.getsockname()[1]
            started, error = self.node.run(standalone("failing", url), inst_id)
            self.assertEqual((started, error), (inst_id, None))
            info = eventually(lambda: (lambda i: i if i and "error_msg" in i else None)(self.node.info(inst_id)))
        self.assertTrue(info, "no error was reported")
        # Only the error text and the running flag: nothing else of the record is filled.
        self.assertEqual(sorted(k for k, v in info.items() if v not in ([], "", {}, False)), ["error_msg"])
        self.assertFalse(info["running"])
        self.assertTrue(info["error_msg"].startswith("failed to listen on " + url), info["error_msg"])

        healthy, error = self.node.run(standalone("healthy"), inst_id)
        self.assertEqual((healthy, error), (inst_id, None))
        info = eventually(lambda: (lambda i: i if i and i.get("running") else None)(self.node.info(inst_id)))
        self.assertTrue(info, "the replacement does not run")
        self.assertNotIn("error_msg", info)
        self.assertEqual(self.read_file(inst_id)["network_identity"]["network_name"], "healthy")

    def test_retain_keeps_the_listed_instances_and_their_files(self):
        ids = []
        for name in ("one", "two", "three"):
            inst_id, error = self.node.run(standalone(name))
            self.assertIsNone(error)
            ids.append(inst_id)
        unknown = str(uuid.uuid4())
        answer, error = self.node.request("retain", {"inst_ids": [uuid_message(ids[1]), uuid_message(unknown)]})
        self.assertIsNone(error)
        self.assertEqual([uuid_text(m) for m in answer["remain_inst_ids"]], [ids[1]])
        self.assertEqual(self.node.printed()[-1], "instance [%s] retained" % ids[1])
        listed, _ = self.node.call("instances")
        self.assertEqual([uuid_text(m) for m in listed["instances"]["inst_ids"]], [ids[1]])
        self.assertEqual(sorted(os.listdir(self.config_dir)), sorted(i + ".toml" for i in ids))
        collected, error = self.node.request("collect", {})
        self.assertIsNone(error)
        self.assertEqual(list(collected["info"]["map"]), [ids[1]])

    def test_a_node_killed_and_started_again_runs_the_instances_of_its_files(self):
        kept, error = self.node.run(standalone("kept"))
        self.assertIsNone(error)
        replaced, error = self.node.run(standalone("first"))
        self.assertIsNone(error)
        _, error = self.node.run(standalone("second"), replaced, overwrite=True)
        self.assertIsNone(error)
        # What a write cut off by a kill leaves beside the files: a partial temporary file, no configuration.
        partial = self.file_of(kept) + ".tmp-99999"
        with open(partial, "w") as f:
            f.write('instance_name = "tru')
        self.node.proc.kill()
        self.node.proc.communicate()
        self.node.out.close()
        self.node.err.close()

        self.node = Node(self.config_dir)
        listed = eventually(lambda: (lambda a: a if a and len(a["instances"].get("inst_ids", [])) == 2 else None)(
            self.node.call("instances")[0]))
        self.assertTrue(listed, "the instances of the files did not start again")
        self.assertEqual(sorted(uuid_text(m) for m in listed["instances"]["inst_ids"]), sorted([kept, replaced]))
        meta, error = self.node.request("instance_meta", {"inst_ids": [uuid_message(kept), uuid_message(replaced)]})
        self.assertIsNone(error)
        # Each file is the node's own again: EDITABLE|DELETABLE, under the network name of the last run.
        self.assertEqual([(m["network_name"], m.get("config_permission", 0)) for m in meta["metas"]],
                         [("kept", 0), ("second", 0)])
        for inst_id in (kept, replaced):
            info = eventually(lambda: (lambda i: i if i and i.get("running") else None)(self.node.info(inst_id)))
            self.assertTrue(info, "%s does not run" % inst_id)
            self.assertNotIn("error_msg", info)
        # An overwrite after the restart is taken and rewrites the file; the partial file was neither read nor removed.
        again, error = self.node.run(standalone("third"), kept, overwrite=True)
        self.assertEqual((again, error), (kept, None))
        self.assertEqual(self.read_file(kept)["network_identity"]["network_name"], "third")
        with open(partial) as f:
            self.assertEqual(f.read(), 'instance_name = "tru')

    def test_instances_run_and_deleted_again_and_again_give_back_their_threads_descriptors_and_ports(self):
        def threads():
            with open("/proc/%d/status" % self.node.proc.pid) as f:
                return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

        def descriptors():
            return len(os.listdir("/proc/%d/fd" % self.node.proc.pid))

        port = free_port()
        base_threads = base_descriptors = None
        # The first round starts the pools that release instances for good; the count is taken after it.
        for round_ in range(11):
            if round_ == 1:
                base_threads, base_descriptors = threads(), descriptors()
            inst_id, error = self.node.run(standalone("round-%d" % round_, "tcp://127.0.0.1:%d" % port))
            self.assertIsNone(error, round_)
            info = eventually(lambda: (lambda i: i if i and i.get("running") else None)(self.node.info(inst_id)))
            self.assertTrue(info, "round %d: the instance does not run" % round_)
            self.assertNotIn("error_msg", info)
            answer, error = self.node.request("delete", {"inst_ids": [uuid_message(inst_id)]})
            self.assertIsNone(error)
            self.assertEqual(answer.get("remain_inst_ids", []), [])
            self.assertEqual(os.listdir(self.config_dir), [])
        self.assertTrue(eventually(lambda: threads() <= base_threads and descriptors() <= base_descriptors),
                        "threads %d -> %d, descriptors %d -> %d" % (base_threads, threads(), base_descriptors,
                                                                    descriptors()))
        # The listener's port is free again.
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))
        self.assertEqual(self.node.printed()[-1], "instance [] retained")

    def test_a_terminate_signal_ends_the_node_while_replacements_are_in_flight(self):
        # Six clients, each replacing an instance of its own again and again, the signal in the middle of them: a
        # replacement that started its new instance after the signal's removal of every instance used to keep the
        # node's wait from ever ending, and the node never exited. Five rounds, each on a node of its own.
        import threading
        for round_ in range(5):
            if round_ > 0:
                self.node.stop()
                self.node = Node(self.config_dir)
            ids = []
            for name in ("a", "b", "c", "d", "e", "f"):
                inst_id, error = self.node.run(standalone(name))
                self.assertIsNone(error)
                ids.append(inst_id)
            node = self.node
            stop = threading.Event()

            def replace_again_and_again(inst_id, name):
                while not stop.is_set() and node.proc.poll() is None:
                    subprocess.run([PROBE, "tcp://127.0.0.1:%d" % node.port, "run=" + json.dumps(
                        {"inst_id": uuid_message(inst_id), "config": standalone(name), "overwrite": True})],
                        capture_output=True, timeout=60)

            clients = [threading.Thread(target=replace_again_and_again, args=(i, n + "2"))
                       for i, n in zip(ids, ("a", "b", "c", "d", "e", "f"))]
            for c in clients:
                c.start()
            try:
                time.sleep(0.4 + 0.2 * round_)
                wait_until_it_catches(node.proc)
                node.proc.terminate()
                try:
                    status = node.proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    status = None
                self.assertEqual(status, 0, "round %d: the node did not end after the terminate signal" % round_)
            finally:
                stop.set()
                for c in clients:
                    c.join()

    def test_validate_answers_the_configuration_as_toml_and_starts_nothing(self):
        running, error = self.node.run(standalone("running"))
        self.assertIsNone(error)
        files = os.listdir(self.config_dir)
        printed = self.node.printed()
        cases = [
            # An absent configuration is an empty one, whose way of networking is a public server without a URL.
            ("no configuration", {}, "Execution error: failed to parse public server uri: ", None),
            ("only standalone", {"config": {"networking_method": "Standalone"}}, None, None),
            ("a configuration", {"config": standalone("checked", "tcp://127.0.0.1:11010",
                                                      instance_id="4d3c2b1a-0f9e-4d8c-8b7a-6f5e4d3c2b1a")},
             None, "checked"),
            ("a listener that is no URL", {"config": standalone("bad", "not a url")},
             "Execution error: failed to parse listener uri: not a url", None),
        ]
        for name, body, expected_error, network in cases:
            with self.subTest(name):
                answer, error = self.node.request("validate", body)
                self.assertEqual(error, expected_error)
                if expected_error is None:
                    toml = tomllib.loads(answer["toml_config"])
                    # A configuration without an id gets a fresh one.
                    self.assertEqual(str(uuid.UUID(toml["instance_id"])), toml["instance_id"])
                    if network:
                        self.assertEqual(toml["network_identity"]["network_name"], network)
                        self.assertEqual(toml["instance_id"], "4d3c2b1a-0f9e-4d8c-8b7a-6f5e4d3c2b1a")
                        self.assertEqual(toml["listeners"], ["tcp://127.0.0.1:11010"])
                # Nothing is started, stored or printed.
                listed, _ = self.node.call("instances")
                self.assertEqual([uuid_text(m) for m in listed["instances"]["inst_ids"]], [running])
                self.assertEqual(os.listdir(self.config_dir), files)
                self.assertEqual(self.node.printed(), printed)

    def test_configuration_patches_answer_as_the_instance_applies_them(self):
        inst_id, error = self.node.run(standalone("patched"))
        self.assertIsNone(error)
        peer = "tcp://127.0.0.1:%d" % free_port()
        instance = {"id": uuid_message(inst_id)}
        # "run" answers once the instance is started; its management services are published by its own thread a
        # moment later (a loaded machine can put the first patch in between). Patches are asked once they are there.
        self.assertTrue(eventually(lambda: self.node.request("get_config", {"instance": instance})[1] is None,
                                   LOADED), "the instance's services never answered")

        def connectors(*edits):
            return {"connectors": [{"action": action, "url": {"url": peer}} for action in edits]}

        cases = [
            ("no patch", {"instance": instance}, None),
            ("empty patch", {"instance": instance, "patch": {}}, None),
            # Applied: the role is reported not ready in the log, not refused.
            ("provider switch", {"instance": instance, "patch": {"hostname": "h", "ipv6_public_addr_provider": True}},
             None),
            ("prefix with host bits", {"instance": instance, "patch": {"ipv6_public_addr_prefix": "2001:db8::1/64"}},
             "Execution error: failed to parse ipv6 public address prefix: 2001:db8::1/64"),
            ("unknown connector", {"instance": instance, "patch": connectors("Remove")}, "Execution error: Not found"),
            # In one patch, so that the connector manager's tick cannot start dialling the URL in between.
            ("add and remove twice", {"instance": instance, "patch": connectors("Add", "Add", "Remove", "Remove")},
             "Execution error: Not found"),
            ("add and remove", {"instance": instance, "patch": connectors("Add", "Remove")}, None),
            ("no such instance", {"instance": {"id": uuid_message(str(uuid.uuid4()))}, "patch": {}},
             "Execution error: Instance not found or API service not available"),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                _, error = self.node.request("patch", body)
                self.assertEqual(error, expected)
        # The provider switch's patch was applied as a whole, its host name included.
        config, error = self.node.request("get_config", {"instance": instance})
        self.assertIsNone(error)
        self.assertEqual(config["config"].get("hostname"), "h")

        # Every applied patch is an event; the running information keeps the 20 newest, newest first. The events are
        # recorded on the instance's thread after the patches are answered, and a burst beyond the 16 the event bus
        # holds makes the recorder skip ahead: the patches go in batches of 5, each recorded before the next.
        def recorded():
            return [json.loads(text, object_pairs_hook=lambda pairs: pairs)
                    for text in self.node.info(inst_id)["events"]]

        def newest_hostname():
            kept = recorded()
            newest = dict(dict(kept[0])["event"]) if kept else {}
            return dict(newest["ConfigPatched"]).get("hostname") if "ConfigPatched" in newest else None

        for first in range(0, 25, 5):
            calls = ["patch=" + json.dumps({"instance": instance, "patch": {"hostname": "h%d" % i}})
                     for i in range(first, first + 5)]
            answer, status = self.node.call(*calls)
            self.assertEqual(status, 0, answer)
            deadline = time.monotonic() + LOADED
            while newest_hostname() != "h%d" % (first + 4) and time.monotonic() < deadline:
                time.sleep(0.05)
        events = recorded()
        self.assertEqual(len(events), 20)
        self.assertTrue(all([key for key, _ in e] == ["time", "event"] for e in events))
        hostnames = [dict(dict(dict(e)["event"])["ConfigPatched"])["hostname"] for e in events]
        self.assertEqual(hostnames, ["h%d" % i for i in range(24, 4, -1)])
        times = [datetime.datetime.fromisoformat(dict(e)["time"]) for e in events]
        self.assertEqual(times, sorted(times, reverse=True))


class ProtectedInstances(unittest.TestCase):
    """A node whose configuration directory holds a file of its own (named after its instance), a file of another
    name (the node may rewrite it but never removes it) and a file that takes a value from the environment (neither
    rewritten, nor removed, nor handed out)."""

    OWN = "11111111-1111-4111-8111-111111111111"
    FOREIGN = "22222222-2222-4222-8222-222222222222"
    FROM_ENV = "33333333-3333-4333-8333-333333333333"

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.config_dir = os.path.join(self.dir.name, "configs")
        os.mkdir(self.config_dir)
        for name, inst_id, network in ((self.OWN + ".toml", self.OWN, "own"),
                                       ("foreign.toml", self.FOREIGN, "foreign"),
                                       ("env.toml", self.FROM_ENV, "${TARNWICK_TEST_UNSET_NAME:-from-env}")):
            with open(os.path.join(self.config_dir, name), "w") as f:
                f.write('instance_id = "%s"\nlisteners = []\nstun_servers = []\n[network_identity]\n'
                        'network_name = "%s"\n' % (inst_id, network))
        # Warnings reach the console too: a failed removal of a file is only logged.
        self.node = Node(self.config_dir, "--console-log-level", "warn")
        listed = eventually(lambda: (lambda a: a if a and len(a["instances"].get("inst_ids", [])) == 3 else None)(
            self.node.call("instances")[0]))
        self.assertTrue(listed, "the instances of the files did not start")
        meta, error = self.node.request("instance_meta", {"inst_ids": [uuid_message(i) for i in self.loaded()]})
        self.assertIsNone(error)
        # EDITABLE|DELETABLE, EDITABLE|NO_DELETE, READ_ONLY|NO_DELETE
        self.assertEqual([m.get("config_permission", 0) for m in meta["metas"]], [0, 2, 3])

    def tearDown(self):
        self.node.stop()
        self.dir.cleanup()

    def loaded(self):
        return [self.OWN, self.FOREIGN, self.FROM_ENV]

    def files(self):
        return sorted(os.listdir(self.config_dir))

    def test_delete_spares_protected_instances_and_removes_the_files_of_the_deleted(self):
        started, error = self.node.run(standalone("started"))
        self.assertIsNone(error)
        gone_file, error = self.node.run(standalone("gone-file"))
        self.assertIsNone(error)
        now_folder, error = self.node.run(standalone("now-folder"))
        self.assertIsNone(error)
        # The file of one is gone from the disk before the delete, and a folder stands in place of the other's: their
        # removal fails and is only logged, and the folder stays.
        os.remove(os.path.join(self.config_dir, gone_file + ".toml"))
        folder = os.path.join(self.config_dir, now_folder + ".toml")
        os.remove(folder)
        os.mkdir(folder)
        # One that stopped with an error: it goes, and so does its error.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            failed, error = self.node.run(standalone("failed", "tcp://127.0.0.1:%d" % taken.getsockname()[1]))
            self.assertIsNone(error)
            self.assertTrue(eventually(lambda: "error_msg" in (self.node.info(failed) or {})), "no error was reported")
        unknown = str(uuid.uuid4())
        asked = [self.OWN, self.FOREIGN, self.FROM_ENV, started, gone_file, now_folder, failed, self.OWN, unknown]
        answer, error = self.node.request("delete", {"inst_ids": [uuid_message(i) for i in asked]})
        self.assertIsNone(error)
        kept = [self.FOREIGN, self.FROM_ENV]
        self.assertEqual([uuid_text(m) for m in answer["remain_inst_ids"]], kept)
        self.assertEqual(self.node.printed()[-1], "instance [%s] retained" % ", ".join(kept))
        listed, _ = self.node.call("instances")
        self.assertEqual([uuid_text(m) for m in listed["instances"]["inst_ids"]], kept)
        self.assertEqual(self.files(), sorted(["env.toml", "foreign.toml", now_folder + ".toml"]))
        self.assertTrue(os.path.isdir(folder))
        missing = os.path.join(self.config_dir, gone_file + ".toml")
        for text in ("failed to remove config file %s: No such file or directory" % missing,
                     "failed to remove config file %s: Is a directory" % folder):
            self.assertTrue(eventually(lambda: text in self.node.logged()), (text, self.node.logged()))
        collected, error = self.node.request("collect", {})
        self.assertIsNone(error)
        self.assertEqual(sorted(collected["info"].get("map", {})), kept)
        for inst_id in kept:
            info = self.node.info(inst_id)
            self.assertTrue(info and info.get("running"), info)

        # Asked again, the protected instances still stay, and so do their files.
        answer, error = self.node.request("delete", {"inst_ids": [uuid_message(i) for i in kept]})
        self.assertIsNone(error)
        self.assertEqual([uuid_text(m) for m in answer["remain_inst_ids"]], kept)
        self.assertEqual(self.files(), sorted(["env.toml", "foreign.toml", now_folder + ".toml"]))

    def test_retain_of_nothing_stops_protected_instances_too_and_removes_no_file(self):
        files = self.files()
        answer, error = self.node.request("retain", {})
        self.assertIsNone(error)
        self.assertEqual(answer.get("remain_inst_ids", []), [])
        self.assertEqual(self.node.printed()[-1], "instance [] retained")
        listed, _ = self.node.call("instances")
        self.assertEqual(listed["instances"].get("inst_ids", []), [])
        self.assertEqual(self.files(), files)

    def test_instance_meta_keeps_the_request_order_and_skips_unknown_ids(self):
        unknown = str(uuid.uuid4())
        asked = [self.FROM_ENV, unknown, self.OWN, self.FOREIGN]
        meta, error = self.node.request("instance_meta", {"inst_ids": [uuid_message(i) for i in asked]})
        self.assertIsNone(error)
        self.assertEqual([(uuid_text(m["inst_id"]), m["network_name"], m.get("config_permission", 0),
                           m["instance_name"], m["source"]) for m in meta["metas"]],
                         [(self.FROM_ENV, "from-env", 3, "default", "User"), (self.OWN, "own", 0, "default", "User"),
                          (self.FOREIGN, "foreign", 2, "default", "User")])

    def test_instance_config_is_refused_for_unknown_and_read_only_instances(self):
        webhook, error = self.node.run(standalone("from-webhook"), source="Webhook")
        self.assertIsNone(error)
        # An instance that never came up (its listener port is taken) publishes no services.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            failed, error = self.node.run(standalone("failed", "tcp://127.0.0.1:%d" % taken.getsockname()[1]))
            self.assertIsNone(error)
            self.assertTrue(eventually(lambda: "error_msg" in (self.node.info(failed) or {})), "no error was reported")
        cases = [
            ("failed to start", {"inst_id": uuid_message(failed)}, "Execution error: instance service not found", None),
            ("no id", {}, "Execution error: instance id is required", None),
            ("unknown id", {"inst_id": uuid_message(str(uuid.uuid4()))},
             "Execution error: instance config control not found", None),
            ("read-only", {"inst_id": uuid_message(self.FROM_ENV)},
             "Execution error: Configuration for instance %s is read-only (uses environment variables) and cannot be "
             "retrieved via API. Please access the configuration file directly on the file system." % self.FROM_ENV,
             None),
            ("editable, not deletable", {"inst_id": uuid_message(self.FOREIGN)}, None, ("foreign", "User")),
            ("own", {"inst_id": uuid_message(self.OWN)}, None, ("own", "User")),
            ("from the webhook", {"inst_id": uuid_message(webhook)}, None, ("from-webhook", "Webhook")),
        ]
        for name, body, expected_error, expected in cases:
            with self.subTest(name):
                answer, error = self.node.request("instance_config", body)
                self.assertEqual(error, expected_error)
                if expected:
                    self.assertEqual((answer["config"]["network_name"], answer.get("source", "Unspecified")),
                                     expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
