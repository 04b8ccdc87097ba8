#!/usr/bin/python3
"""tarnwick-core's entry from outside: the transport probe, VELMORA_PARENT_PID forms, --check-config."""
import errno
import os
import shutil
import signal
import socket
import time
import subprocess
import sys
import tempfile
import unittest

from signal_ready import wait_until_it_catches

NODE = sys.argv.pop(1)


# A run opens the management portal; a port the system picks keeps these runs clear of every other node on the
# machine (the automatic choice takes one of only twelve shared ports).
PORTAL = ["--rpc-portal", "0"]


def closed_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A configuration server address nobody answers at: the client's connection attempts stay on loopback.
UNANSWERED_SERVER = "tcp://127.0.0.1:%d/alice" % closed_loopback_port()
CLIENT_RETRIES = "Failed to connect to the server, retrying in 1 seconds..."


def run_config_client(args, env_extra=None, limit=30):
    """Runs the node; a start that fails ends by itself, a started one is stopped with SIGTERM once its
    configuration-server client has failed a connection. Returns (status, stderr)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
    env.update(env_extra or {})
    with tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen([NODE, *args, *PORTAL, "--console-log-level", "warn"], env=env, stdout=subprocess.DEVNULL,
                                stderr=err, stdin=subprocess.DEVNULL, text=True)
        deadline = time.monotonic() + limit
        while proc.poll() is None and time.monotonic() < deadline:
            err.seek(0)
            if CLIENT_RETRIES in err.read():
                proc.send_signal(signal.SIGTERM)
                break
            time.sleep(0.05)
        try:
            proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        err.seek(0)
        return proc.returncode, err.read()


def run(args, env_extra=None, stdin="", cwd=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
    env.update(env_extra or {})
    # Standard input is a text to feed, or an open descriptor that the node reads itself.
    feed = {"input": stdin} if isinstance(stdin, str) else {"stdin": stdin}
    return subprocess.run([NODE, *args, *PORTAL], capture_output=True, text=True, env=env, timeout=60, cwd=cwd,
                          **feed)


class Probe(unittest.TestCase):
    def test_probe_wins_over_everything(self):
        for args, env in ((["--velmora-transport-version"], {}), (["--no-such-option", "--velmora-transport-version"], {}),
                          (["--velmora-transport-version"], {"VELMORA_PARENT_PID": "x"})):
            p = run(args, env)
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "velmora-direct-only-v1\n", ""), args)

    def test_probe_prefix_goes_to_the_parser(self):
        p = run(["--velmora-transport-version=1"])
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stdout, "")


class ParentPid(unittest.TestCase):
    def test_malformed_values_exit_1_silently(self):
        for value in ("", "+", " 12", "12a", "2147483648", "-5"):
            p = run(["--help"], {"VELMORA_PARENT_PID": value})
            self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", ""), value)

    def test_a_live_parent_keeps_the_entry_going(self):
        p = run(["--version"], {"VELMORA_PARENT_PID": "+" + str(os.getpid())})
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith("tarnwick-core "), p.stdout)


    def test_a_watched_node_opens_no_portal_and_ends_with_its_parent(self):
        # The test takes the orphaned node as its own child (a subreaper), so that it sees the node's status once
        # the parent that VELMORA_PARENT_PID names is gone and the node has a new parent.
        import ctypes
        from signal_ready import catches
        PR_SET_CHILD_SUBREAPER = 36
        self.assertEqual(ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0,
                         "the test could not become a subreaper")
        with tempfile.TemporaryDirectory() as d, socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            path = os.path.join(d, "node.toml")
            with open(path, "w") as f:
                f.write('listeners = []\nstun_servers = []\n[network_identity]\nnetwork_name = "n"\n')
            env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
            parent_code = ("import os, subprocess, sys\n"
                           "env = dict(os.environ, VELMORA_PARENT_PID=str(os.getpid()))\n"
                           "node = subprocess.Popen(sys.argv[1:], env=env, stdout=subprocess.DEVNULL,\n"
                           "                        stderr=subprocess.DEVNULL)\n"
                           "print(node.pid, flush=True)\n"
                           "sys.stdin.read()\n")
            parent = subprocess.Popen([sys.executable, "-c", parent_code, NODE, "-c", path, "--rpc-portal",
                                       "127.0.0.1:%d" % port], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            node = int(parent.stdout.readline())
            status = None
            try:
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and not catches(node, (signal.SIGTERM, signal.SIGINT)):
                    time.sleep(0.02)
                self.assertTrue(catches(node, (signal.SIGTERM, signal.SIGINT)), "the watched node never started")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
                parent.stdin.close()
                self.assertEqual(parent.wait(timeout=30), 0)
                gone = time.monotonic()
                while status is None and time.monotonic() < gone + 10:
                    pid, raw = os.waitpid(node, os.WNOHANG)
                    if pid == node:
                        status = raw
                    else:
                        time.sleep(0.02)
                self.assertIsNotNone(status, "the node outlived its parent by 10 s")
                self.assertEqual(os.waitstatus_to_exitcode(status), 0)
                self.assertLess(time.monotonic() - gone, 3.0)
            finally:
                # Only a node not yet reaped is still ours to end: a reaped id may name another process by now.
                if status is None:
                    try:
                        os.kill(node, signal.SIGKILL)
                        os.waitpid(node, 0)
                    except (ProcessLookupError, ChildProcessError):
                        pass
                if parent.poll() is None:
                    parent.kill()
                    parent.wait()

    def test_a_watch_thread_the_system_refuses_is_named_with_its_reason(self):
        # One thread for its user: the node's main thread is all there is, so the watch cannot start.
        if os.geteuid() != 0:
            self.fail("needs root to run the node as another user under a thread limit")
        for tool in ("prlimit", "setpriv"):
            if shutil.which(tool) is None:
                self.fail(tool + " (util-linux) is not installed")
        limited = ["prlimit", "--nproc=1", "setpriv", "--reuid=64124", "--regid=64124", "--clear-groups"]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VELMORA_PARENT_PID": str(os.getpid())}
        p = subprocess.run([*limited, NODE, "--version"], capture_output=True, text=True, env=env, timeout=60,
                           cwd="/")
        self.assertEqual((p.returncode, p.stdout), (1, ""), p.stderr)
        self.assertEqual(p.stderr, "failed to spawn thread: %s\n" % os.strerror(errno.EAGAIN))


# A configuration that loads, with the mistakes a user makes: an address that is none, a misspelt key inside a
# section and a misspelt section. The node runs with it (no address, an empty secret, the network "default").
MISTAKES = ('listeners = []\nstun_servers = []\nipv4 = "999.1.1.1/24"\n'
            '[network_identity]\nnetwork_name = "n"\nnetwork_secert = "s"\n'
            '[netwrok_identity]\nnetwork_name = "m"\n')
MISTAKE_WARNINGS = [
    (3, 'ipv4 text "999.1.1.1/24" is not an address: no virtual IPv4'),
    (6, "unknown key `network_identity.network_secert` is ignored"),
    (7, "unknown key `netwrok_identity` is ignored"),
]


class CheckConfig(unittest.TestCase):
    def test_without_a_file(self):
        p = run(["--check-config"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("--config-file is required when using --check-config", p.stderr)

    def test_good_files_stdin_and_unexpanded_references(self):
        with tempfile.TemporaryDirectory() as d:
            good = os.path.join(d, "good.toml")
            with open(good, "w") as f:
                f.write('instance_name = "${NOT_EXPANDED}"\nlisteners = ["tcp://0.0.0.0:11010"]\n')
            p = run(["--check-config", "--config-file", good, "--config-file", "-"], stdin='hostname = "x"\n')
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))

    def test_bad_file_names_file_and_line_and_masks_the_secret(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.toml")
            text = 'network_name = "n"\nnetwork_secret = "hunter2-secret"\nlisteners = [1, \n'
            with open(bad, "w") as f:
                f.write(text)
            before = os.stat(bad)
            p = run(["--check-config", "--config-file", bad, "--config-file", "/nonexistent/never-read.toml"])
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stdout, "")
            self.assertIn("config source: " + bad, p.stderr)
            self.assertIn("line 3", p.stderr)
            self.assertNotIn("hunter2-secret", p.stderr)
            self.assertNotIn("never-read", p.stderr)
            after = os.stat(bad)
            self.assertEqual((before.st_mtime_ns, before.st_size), (after.st_mtime_ns, after.st_size))
            with open(bad) as f:
                self.assertEqual(f.read(), text)

    def test_warnings_name_what_loads_but_was_not_meant_with_its_line(self):
        # A file the node accepts, whose mistakes would leave it without its address, its secret or its network:
        # the check still passes, and names each on standard error; nothing else is written.
        unset = "TARNWICK_TEST_SECRET_NEVER_SET"
        self.assertNotIn(unset, os.environ, "the test needs %s unset" % unset)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "node.toml")
            secret = os.path.join(d, "secret.toml")
            with open(path, "w") as f:
                f.write(MISTAKES)
            with open(secret, "w") as f:
                f.write('[network_identity]\nnetwork_name = "n"\nnetwork_secret = "${%s}"\n' % unset)
            literal = ("a secret is taken literally, its environment references not expanded "
                       "(error looking key '%s' up: environment variable not found)" % unset)
            cases = [
                (["-c", path], {}, ["%s line %d: %s" % (path, line, text) for line, text in MISTAKE_WARNINGS]),
                (["-c", "-"], {}, ["stdin line %d: %s" % (line, text) for line, text in MISTAKE_WARNINGS]),
                (["-c", secret], {}, [secret + " line 3: " + literal]),
                # Set, the reference is what a start uses; not expanded by choice, the literal text is meant.
                (["-c", secret], {unset: "s3cret"}, []),
                (["-c", secret, "--disable-env-parsing"], {}, []),
                # Both files: the warnings of each, in order.
                (["-c", secret, "-c", path], {}, [secret + " line 3: " + literal] +
                 ["%s line %d: %s" % (path, line, text) for line, text in MISTAKE_WARNINGS]),
            ]
            for args, env, warnings in cases:
                with self.subTest(args=args, env=env):
                    p = run(["--check-config", *args], env, stdin=MISTAKES)
                    self.assertEqual((p.returncode, p.stdout), (0, ""), p.stderr)
                    self.assertEqual(p.stderr.splitlines(), ["Config warning: " + w for w in warnings])
                    self.assertNotIn("s3cret", p.stderr)

    def test_completions_win_over_the_check(self):
        # The script of the shell asked for, and nothing else: no file of --config-file is read, nothing is said.
        for args in (["--gen-autocomplete", "bash", "--check-config"],
                     ["--check-config", "-c", "/nonexistent/never-read.toml", "--gen-autocomplete", "zsh"]):
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertIn("tarnwick-core", p.stdout)
                self.assertIn("--config-file", p.stdout)
                self.assertNotIn("never-read", p.stdout)

    def test_unreadable_and_stdin_errors(self):
        p = run(["--check-config", "--config-file", "/nonexistent/a.toml"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("config source: /nonexistent/a.toml", p.stderr)
        self.assertIn("failed to read config file: /nonexistent/a.toml", p.stderr)
        p = run(["--check-config", "-c", "-"], stdin="listeners = [\n")
        self.assertEqual(p.returncode, 1)
        self.assertIn("config source: stdin", p.stderr)


    def test_a_directory_is_an_unreadable_source_in_both_modes(self):
        # A directory opens but cannot be read; that is the read error, never an empty configuration.
        reason = os.strerror(errno.EISDIR)
        with tempfile.TemporaryDirectory() as d:
            folder = os.path.join(d, "folder.toml")
            os.mkdir(folder)
            cases = [
                (["--check-config", "-c", folder], None,
                 ["config source: " + folder, "failed to read config file: " + folder]),
                (["--check-config", "-c", "-"], folder, ["config source: stdin"]),
                (["-c", folder], None, ["failed to read config file: " + folder]),
                (["-c", "-"], folder, ["failed to read config from stdin"]),
            ]
            for args, stdin_path, texts in cases:
                with self.subTest(args=args, stdin=stdin_path):
                    if stdin_path is None:
                        p = run(args, cwd=d)
                    else:
                        # Python's open() refuses a directory; the descriptor itself is what a shell's "<" gives.
                        stdin = os.open(stdin_path, os.O_RDONLY)
                        try:
                            p = run(args, stdin=stdin, cwd=d)
                        finally:
                            os.close(stdin)
                    self.assertEqual(p.returncode, 1, p.stderr)
                    for text in texts + [reason]:
                        self.assertIn(text, p.stderr)
                    self.assertNotIn("!PANIC!", p.stderr)
                    self.assertFalse(os.path.exists(os.path.join(d, "tarnwick-panic.log")))


class Run(unittest.TestCase):
    def test_bad_console_level_fails_the_run(self):
        p = run(["--console-log-level", "loud"])
        self.assertEqual(p.returncode, 1)
        self.assertIn('invalid console log level "loud"', p.stderr)

    def test_a_thread_the_system_refuses_ends_the_run_with_status_1(self):
        # Under a limit of two threads for its user the node has its main thread and the log filter reloader, and
        # nothing more: the instance's thread and the blocking pool's are refused. The run must end with the
        # failure, not wait for ever on work that can no longer start.
        if os.geteuid() != 0:
            self.fail("needs root to run the node as another user under a thread limit")
        for tool in ("prlimit", "setpriv"):
            if shutil.which(tool) is None:
                self.fail(tool + " (util-linux) is not installed")
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            path = os.path.join(d, "node.toml")
            with open(path, "w") as f:
                f.write('listeners = []\nstun_servers = []\n[network_identity]\nnetwork_name = "n"\n')
            os.chmod(path, 0o644)
            # A user id of no account, so no other process counts against its limit.
            limited = ["prlimit", "--nproc=2", "setpriv", "--reuid=64123", "--regid=64123", "--clear-groups"]
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            p = subprocess.run([*limited, NODE, "-c", path, *PORTAL], capture_output=True, text=True, env=env,
                               timeout=60, cwd=d)
        self.assertEqual(p.returncode, 1, p.stderr[-2000:])
        self.assertIn("failed to spawn thread: " + os.strerror(errno.EAGAIN), p.stderr)
        self.assertIn("error=the node's main flow failed: ", p.stderr)
        self.assertTrue(p.stderr.rstrip().endswith("INFO CORE: Stopping tarnwick..."), p.stderr[-400:])

    def test_a_descriptor_limit_ends_the_start_with_its_cause(self):
        # From the tightest limit up: each run that cannot start ends with status 1 and the failing step's text
        # over the system's reason, never in a panic report; the first limit that lets the node run ends the scan.
        if shutil.which("prlimit") is None:
            self.fail("prlimit (util-linux) is not installed")
        reason = os.strerror(errno.EMFILE)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        seen = []
        with tempfile.TemporaryDirectory() as d:
            for limit in range(4, 24):
                proc = subprocess.Popen(["prlimit", "--nofile=%d" % limit, NODE, "--daemon", *PORTAL], cwd=d, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    out, err = proc.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    wait_until_it_catches(proc)
                    proc.send_signal(signal.SIGTERM)
                    out, err = proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, 0, err)
                    break
                with self.subTest(limit=limit):
                    self.assertEqual(proc.returncode, 1, err)
                    self.assertNotIn("!PANIC!", err)
                    self.assertIn(reason, err)
                    seen.append(err)
            else:
                self.fail("the node never started under a descriptor limit up to 23")
        runtime = [e for e in seen if e.startswith("Failed building the Runtime: ")]
        self.assertTrue(runtime, seen)
        self.assertTrue(all(e.count("\n") == 1 for e in runtime), runtime)
        self.assertTrue(any("error=failed to install the terminate signal listener" in e for e in seen), seen)

    def test_config_server_is_checked_then_started(self):
        with tempfile.TemporaryDirectory() as home:
            p = run(["--config-server", "ws://10.0.0.5/alice"], {"HOME": home})
            self.assertEqual(p.returncode, 1)
            self.assertIn("unsupported config server scheme: ws", p.stderr)
            status, err = run_config_client(["--config-server", UNANSWERED_SERVER], {"HOME": home})
            self.assertEqual(status, 0, err)
            self.assertIn(CLIENT_RETRIES, err)
            state = os.path.join(home, "Library", "Application Support", "com.tarnwick", "machine_id")
            with open(state) as f:
                self.assertEqual(len(f.read()), 36)
        env = {k: v for k, v in os.environ.items() if k != "HOME"}
        p = subprocess.run([NODE, "--config-server", "alice", *PORTAL], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("failed to resolve machine id for web client", p.stderr)

    def test_machine_identity_of_a_config_server_start(self):
        # (state file text before or None, extra options, HOME, text the run names, state file text after or None)
        uuid_text = "6f9619ff-8b86-d011-b42d-00c04fc964ff"
        invalid = "invalid machine id in state file "
        cases = [
            (None, ["--machine-id", " {6F9619FF-8B86-D011-B42D-00C04FC964FF} "], None, CLIENT_RETRIES, None),
            (uuid_text + "\n", [], None, CLIENT_RETRIES, uuid_text + "\n"),
            ("hello", [], None, invalid, "hello"),
            ("", [], None, invalid, ""),
            (None, [], "", "HOME is not set, cannot resolve machine id state directory", None),
        ]
        for before, extra, home_value, named, after in cases:
            with self.subTest(before=before, extra=extra, home=home_value), tempfile.TemporaryDirectory() as home:
                folder = os.path.join(home, "Library", "Application Support", "com.tarnwick")
                state = os.path.join(folder, "machine_id")
                if before is not None:
                    os.makedirs(folder)
                    with open(state, "w") as f:
                        f.write(before)
                status, err = run_config_client(["--config-server", UNANSWERED_SERVER, *extra],
                                                {"HOME": home if home_value is None else home_value})
                self.assertEqual(status, 0 if named == CLIENT_RETRIES else 1, err)
                self.assertIn(named, err)
                if named == invalid:
                    self.assertIn(invalid + state, err)
                    self.assertIn("failed to resolve machine id for web client", err)
                if after is None:
                    self.assertFalse(os.path.exists(state))
                else:
                    with open(state) as f:
                        self.assertEqual(f.read(), after)
                    self.assertEqual(sorted(os.listdir(folder)), ["machine_id"])

    def test_machine_identity_that_cannot_be_stored(self):
        # A state file that cannot be read, and a full disk at the first start: the start fails naming the path and
        # its cause, leaves the folder as it was (no temporary file), and once the disk has room an id is stored.
        with tempfile.TemporaryDirectory() as home:
            folder = os.path.join(home, "Library", "Application Support", "com.tarnwick")
            state = os.path.join(folder, "machine_id")
            os.makedirs(state)
            p = run(["--config-server", "alice"], {"HOME": home})
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertIn("failed to read " + state, p.stderr)
            self.assertIn("Is a directory", p.stderr)
            self.assertTrue(os.path.isdir(state))
            self.assertEqual(sorted(os.listdir(folder)), ["machine_id"])
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.fail("a full disk needs root and unshare(1) for a tmpfs in a mount namespace of the test's own")
        with tempfile.TemporaryDirectory() as home:
            folder = os.path.join(home, "Library", "Application Support", "com.tarnwick")
            # In a mount namespace of its own: a small tmpfs as HOME, filled up, three starts on the full disk, then
            # one after the filler is gone. The folder's listing after each start is what the test reads.
            script = r'''
set -e
mount --make-rprivate /
mount -t tmpfs -o size=64k tmpfs "$HOME"
mkdir -p "$FOLDER"
dd if=/dev/zero of="$HOME/filler" bs=4k 2>/dev/null || true
for i in 1 2 3; do
  "$NODE" --config-server alice --rpc-portal 0 2>&1 && exit 9 || echo "status $?"
  echo listing; ls -A "$FOLDER"; echo "--"
done
rm "$HOME/filler"
"$NODE" --config-server "$SERVER" --rpc-portal 0 --console-log-level warn >/tmp/node-entry-$$.log 2>&1 &
node=$!
for i in $(seq 600); do grep -q "Failed to connect to the server" /tmp/node-entry-$$.log && break; sleep 0.05; done
kill -TERM $node; wait $node && echo "status 0" || echo "status $?"
rm -f /tmp/node-entry-$$.log
cat "$FOLDER/machine_id"; echo; echo listing; ls -A "$FOLDER"
'''
            env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
            env.update({"HOME": home, "FOLDER": folder, "NODE": NODE, "SERVER": UNANSWERED_SERVER})
            p = subprocess.run(["unshare", "-m", "/bin/sh", "-c", script], capture_output=True, text=True, env=env,
                               timeout=120)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            runs = p.stdout.split("--\n")
            self.assertEqual(len(runs), 4, p.stdout)
            for full in runs[:3]:
                self.assertIn("failed to resolve machine id for web client", full)
                self.assertIn("failed to write " + os.path.join(folder, ".machine_id.tmp-"), full)
                self.assertIn("No space left on device", full)
                self.assertIn("status 1", full)
                self.assertEqual(full.split("listing\n")[-1].split(), ["machine_id.lock"], full)
            last = runs[3].strip().splitlines()
            self.assertEqual(last[0], "status 0")  # started, its client retrying, then stopped by the signal
            self.assertRegex(last[1], r"^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")
            self.assertEqual(last[2:], ["listing", "machine_id", "machine_id.lock"])

    def test_a_peer_that_leaves_and_a_normal_stop_log_no_error(self):
        # Two nodes meet on loopback; one stops, the other sees it go and stops in turn. Both with the default
        # console, which shows every module's errors: a peer going away and a stop are normal events, so from the
        # first stop on neither log holds an ERROR line, and nothing is written to standard output.
        def until(path, text, limit=20.0):
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline:
                with open(path) as f:
                    if text in f.read():
                        return
                time.sleep(0.05)
            with open(path) as f:
                self.fail("no %r within %s s in:\n%s" % (text, limit, f.read()[-3000:]))

        env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
        with tempfile.TemporaryDirectory() as d:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            procs, logs = {}, {}
            for name, extra in (("a", 'listeners = ["tcp://127.0.0.1:%d"]\n' % port),
                                ("b", 'listeners = []\n[[peer]]\nuri = "tcp://127.0.0.1:%d"\n' % port)):
                path = os.path.join(d, name + ".toml")
                with open(path, "w") as f:
                    f.write('instance_name = "%s"\nstun_servers = []\nstun_servers_v6 = []\n%s'
                            '[network_identity]\nnetwork_name = "n"\nnetwork_secret = "s"\n' % (name, extra))
                logs[name] = os.path.join(d, name + ".err")
                with open(logs[name], "w") as err, open(logs[name] + ".out", "w") as out:
                    procs[name] = subprocess.Popen([NODE, "-c", path, *PORTAL], env=env, stdout=out, stderr=err)
                if name == "a":
                    wait_until_it_catches(procs["a"])
            try:
                wait_until_it_catches(procs["b"])
                # The route session between them runs on both sides once they are connected.
                for name in ("a", "b"):
                    until(logs[name], "peer connection added")
                before_stop = {}
                for name in ("a", "b"):
                    with open(logs[name]) as f:
                        before_stop[name] = len(f.read())
                procs["b"].send_signal(signal.SIGTERM)
                self.assertEqual(procs["b"].wait(timeout=30), 0)
                until(logs["a"], "stop ospf sync session")
                # A sync request under way towards b times out after 3 s: its failure must not be an error either.
                time.sleep(4)
                procs["a"].send_signal(signal.SIGTERM)
                self.assertEqual(procs["a"].wait(timeout=30), 0)
            finally:
                for proc in procs.values():
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
            for name in ("a", "b"):
                with open(logs[name]) as f:
                    err = f.read()
                with open(logs[name] + ".out") as f:
                    self.assertEqual(f.read(), "", name)
                errors = [line for line in err[before_stop[name]:].splitlines() if " ERROR " in line]
                self.assertEqual(errors, [], name)
                self.assertTrue(err.rstrip().endswith("INFO CORE: Stopping tarnwick..."), err[-400:])

    def test_config_file_instance_runs_until_a_signal(self):
        with tempfile.TemporaryDirectory() as d:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            path = os.path.join(d, "node.toml")
            with open(path, "w") as f:
                f.write('instance_name = "${TW_ENTRY_TEST_NAME:-from-default}"\n'
                        'listeners = ["tcp://127.0.0.1:%d"]\n'
                        '[network_identity]\nnetwork_name = "n"\nnetwork_secret = "hunter2-secret"\n' % port)
            for sig, line in ((signal.SIGTERM, "WARN CORE: terminate signal received, exiting..."),
                              (signal.SIGINT, "INFO CORE: ctrl-c received, exiting...")):
                env = {k: v for k, v in os.environ.items() if not k.startswith("TW_")}
                proc = subprocess.Popen([NODE, "-c", path, "--console-log-level", "info", *PORTAL], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    deadline = time.monotonic() + 20
                    connected = False
                    while time.monotonic() < deadline and not connected:
                        try:
                            socket.create_connection(("127.0.0.1", port), timeout=1).close()
                            connected = True
                        except OSError:
                            time.sleep(0.1)
                    self.assertTrue(connected, "the instance's listener never answered")
                    self.assertIsNone(proc.poll())
                    wait_until_it_catches(proc)
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, 0, err)
                self.assertIn("Starting tarnwick from config file %s(READ_ONLY|NO_DELETE) with config:" % path, err)
                self.assertIn("Environment variables detected and expanded in config file: %s" % path, out + err)
                self.assertIn("from-default", err)
                self.assertNotIn("hunter2-secret", out + err)
                self.assertIn(line, err)
                self.assertTrue(err.rstrip().endswith("INFO CORE: Stopping tarnwick..."), err[-400:])

    def test_a_reader_that_goes_away_does_not_end_the_node(self):
        # Whoever reads the node's standard output (its launcher, a pager) may close it while the node runs: the
        # console lines that no longer reach it are lost, and the node goes on until it is told to stop.
        env = {k: v for k, v in os.environ.items() if not k.startswith("TW_")}
        proc = subprocess.Popen([NODE, "--no-listener", "--console-log-level", "info", *PORTAL], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            proc.stdout.close()
            wait_until_it_catches(proc)
            # The manual connector's info line of every second goes to standard output.
            time.sleep(3)
            alive = proc.poll() is None
            if alive:
                proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertTrue(alive, "the node ended with status %s once its standard output was closed" % proc.returncode)
        self.assertEqual(proc.returncode, 0, err[-400:])
        self.assertTrue(err.rstrip().endswith("INFO CORE: Stopping tarnwick..."), err[-400:])

    def test_an_instance_that_stops_with_an_error_fails_the_run(self):
        # The instance's listener port is taken, so the instance stops at once with its error; nothing else keeps
        # the node running, and the run ends with the failure instead of success.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            p = run(["-l", "tcp://127.0.0.1:%d" % port, "--network-name", "n"])
        self.assertEqual(p.returncode, 1, p.stderr[-2000:])
        self.assertIn("failed to listen on tcp://127.0.0.1:%d" % port, p.stderr)
        self.assertIn("ERROR CORE: error=some instances stopped with errors", p.stderr)
        self.assertTrue(p.stderr.rstrip().endswith("INFO CORE: Stopping tarnwick..."), p.stderr[-400:])

    def test_a_config_file_that_does_not_load_fails_the_run(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bad.toml")
            text = '[network_identity]\nnetwork_name = "n"\nnetwork_secret = "hunter2-secret"\nlisteners = [1, \n'
            with open(path, "w") as f:
                f.write(text)
            before = os.stat(path)
            p = run(["-c", path])
            self.assertEqual(p.returncode, 1)
            self.assertIn("failed to load config file: " + path, p.stderr)
            self.assertIn("at line 4, column", p.stderr)
            self.assertNotIn("hunter2-secret", p.stdout + p.stderr)
            after = os.stat(path)
            self.assertEqual((before.st_mtime_ns, before.st_size, before.st_mode),
                             (after.st_mtime_ns, after.st_size, after.st_mode))
            with open(path) as f:
                self.assertEqual(f.read(), text)
            p = run(["--config-dir", os.path.join(d, "nope")])
            self.assertEqual(p.returncode, 1)
            self.assertIn("config_dir %s is not a directory" % os.path.join(d, "nope"), p.stderr)


    def test_a_config_nested_beyond_the_reader_fails_the_run_without_a_crash(self):
        # Brackets far deeper than the TOML reader accepts, with a secret inside: the load fails with the reader's
        # reason and the secret hidden. Masking that text for the error used to run the node out of stack.
        depth = 200000
        text = "x = " + "[" * depth + '{ network_secret = "hunter2-secret" }' + "]" * depth + "\n"
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "deep.toml")
            with open(path, "w") as f:
                f.write(text)
            for args, failure in ((["-c", path], "failed to load config file: " + path),
                                  (["--check-config", "-c", path], "config source: " + path)):
                with self.subTest(args=args):
                    p = run(args, cwd=d)
                    self.assertEqual(p.returncode, 1)
                    self.assertNotIn("PANIC", p.stderr[:2000])
                    self.assertIn(failure, p.stderr)
                    self.assertIn("exceeded maximum nested value depth", p.stderr)
                    self.assertNotIn("hunter2-secret", p.stdout + p.stderr)
                    self.assertFalse(os.path.exists(os.path.join(d, "tarnwick-panic.log")))


def run_until_started(args, cwd=None, stdin=None, console=("--console-log-level", "info"), stdout=None):
    """Runs the node (with `stdin` as its standard input, when given); once it catches its stop signals (every
    source started) it is stopped with SIGTERM. Returns (status, stderr); a run that ends by itself gives its own
    status. With `stdout` (an open file) the node's standard output goes there."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
    feed = tempfile.TemporaryFile("w+")
    if stdin is not None:
        feed.write(stdin)
        feed.seek(0)
    proc = subprocess.Popen([NODE, *args, *console, *PORTAL], env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL if stdin is None else feed,
                            stdout=subprocess.DEVNULL if stdout is None else stdout, stderr=subprocess.PIPE,
                            text=True)
    feed.close()
    try:
        deadline = time.monotonic() + 20
        from signal_ready import catches
        while time.monotonic() < deadline and proc.poll() is None and not catches(proc.pid,
                                                                                (signal.SIGTERM, signal.SIGINT)):
            time.sleep(0.02)
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, err


class ConfigSources(unittest.TestCase):
    def started(self, err):
        return [line.split("Starting tarnwick from config file ", 1)[1].split(" with config:")[0]
                for line in err.splitlines() if "Starting tarnwick from config file " in line]

    def test_the_directory_loads_regular_toml_files_only(self):
        with tempfile.TemporaryDirectory() as d:
            cfg = os.path.join(d, "cfg")
            os.mkdir(cfg)
            body = 'listeners = []\nstun_servers = []\n[network_identity]\nnetwork_name = "n"\n'
            for name in ("a.TOML", "a.toml.bak", ".toml", "target"):
                with open(os.path.join(cfg, name), "w") as f:
                    f.write(body)
            os.mkdir(os.path.join(cfg, "b.toml"))
            os.symlink(os.path.join(cfg, "missing"), os.path.join(cfg, "c.toml"))
            os.symlink(os.path.join(cfg, "target"), os.path.join(cfg, "d.toml"))
            status, err = run_until_started(["--config-dir", cfg])
            self.assertEqual(status, 0, err[-2000:])
            self.assertEqual(self.started(err), [os.path.join(cfg, "d.toml") + "(EDITABLE|NO_DELETE)"])
            self.assertNotIn("Starting tarnwick from cli", err)

    def test_standard_input_is_read_as_written(self):
        # No expansion of "$" and no record about variables; the start record names "-", never rewritten or removed.
        text = 'instance_name = "${HOME}-$$"\nlisteners = []\nstun_servers = []\n'
        status, err = run_until_started(["-c", "-"], stdin=text)
        self.assertEqual(status, 0, err[-2000:])
        self.assertEqual(self.started(err), ["-(READ_ONLY|NO_DELETE)"])
        self.assertIn('instance_name = "${HOME}-$$"', err)
        self.assertNotIn("Environment variable", err)

    def test_the_start_warns_of_what_loads_but_was_not_meant_on_the_default_console(self):
        # Without any logging option: the warnings reach standard error, each with its file and line, and the node
        # runs with the file as it reads.
        unset = "TARNWICK_TEST_SECRET_NEVER_SET"
        self.assertNotIn(unset, os.environ, "the test needs %s unset" % unset)
        text = ('listeners = []\nstun_servers = []\nipv4 = "999.1.1.1/24"\n'
                '[network_identity]\nnetwork_name = "n"\nnetwork_secert = "s"\nnetwork_secret = "${%s}"\n'
                '[netwrok_identity]\nnetwork_name = "m"\n' % unset)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "node.toml")
            with open(path, "w") as f:
                f.write(text)
            out_path = os.path.join(d, "stdout")
            with open(out_path, "w") as out:
                status, err = run_until_started(["-c", path], console=(), stdout=out)
            with open(out_path) as f:
                out_text = f.read()
        self.assertEqual(status, 0, err[-2000:])
        warnings = [line.split(" WARN tarnwick::common::config: ", 1)[1] for line in err.splitlines()
                    if " WARN tarnwick::common::config: " in line]
        self.assertEqual(warnings, [
            path + ' line 3: ipv4 text "999.1.1.1/24" is not an address: no virtual IPv4',
            path + " line 6: unknown key `network_identity.network_secert` is ignored",
            path + " line 7: a secret is taken literally, its environment references not expanded "
                   "(error looking key '%s' up: environment variable not found)" % unset,
            path + " line 8: unknown key `netwrok_identity` is ignored",
        ])
        self.assertIn("WARN tarnwick::common::env_parser: Failed to expand environment variables", err)
        self.assertIn("Starting tarnwick from config file " + path, err)
        self.assertEqual(out_text, "")

    def test_the_first_failing_source_ends_the_start(self):
        with tempfile.TemporaryDirectory() as d:
            def write(name, text):
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write(text)
                return path
            plain = write("plain.toml", 'listeners = []\nstun_servers = []\n')
            with_id = write("with-id.toml", 'instance_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff"\n'
                                            'listeners = []\nstun_servers = []\n')
            broken = write("broken.toml", "listeners = [\n")
            never = os.path.join(d, "never-read.toml")
            # (files, status, the files started in order, a text of the error)
            cases = [
                ([plain, plain], 0, [plain, plain], None),
                ([with_id, with_id], 1, [with_id, with_id],
                 "instance 6f9619ff-8b86-d011-b42d-00c04fc964ff already exists"),
                ([plain, broken, never], 1, [plain], "failed to load config file: " + broken),
            ]
            for files, expected, started, error in cases:
                with self.subTest(files=[os.path.basename(f) for f in files]):
                    args = [a for f in files for a in ("-c", f)]
                    status, err = run_until_started(args)
                    self.assertEqual(status, expected, err[-2000:])
                    self.assertEqual([s.split("(")[0] for s in self.started(err)], started)
                    if error is not None:
                        self.assertIn(error, err)
                        self.assertTrue(err.rstrip().endswith("INFO CORE: Stopping tarnwick..."), err[-400:])
                    self.assertNotIn("never-read", err)

if __name__ == "__main__":
    unittest.main(verbosity=2)
