"""The node's command line from outside: the program and its parse probe run under subprocess with tables of
arguments and environments. Usage: cli_test.py <tarnwick-core> <tarnwick_cli_probe>."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = ""
PROBE = ""

# The environment of every run: no TW_ variable leaks in from the caller, the locale is fixed.
BASE_ENV = {k: v for k, v in os.environ.items() if not k.startswith("TW_")}
for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"):
    BASE_ENV.pop(name, None)


def run(binary, args, env=None, argv0=None):
    full_env = dict(BASE_ENV)
    full_env.update(env or {})
    return subprocess.run([argv0 or binary] + args, executable=binary, env=full_env, capture_output=True,
                          timeout=30)


def parsed(args, env=None):
    result = run(PROBE, args, env)
    if result.returncode != 0:
        raise AssertionError(f"{args} {env}: exit {result.returncode}, stderr {result.stderr!r}")
    return json.loads(result.stdout)


def field(record, path):
    for part in path.split("."):
        record = record[part]
    return record


class RecordTest(unittest.TestCase):
    # (arguments, environment, field, expected value)
    CASES = [
        (["-c", "a.toml,b.toml", "c.toml"], {}, "config_file", ["a.toml", "b.toml", "c.toml"]),
        (["-c", "a.toml", "-c", "b.toml"], {}, "config_file", ["a.toml", "b.toml"]),
        (["--config-file=a.toml", "b.toml"], {}, "config_file", ["a.toml", "b.toml"]),
        (["-ca.toml"], {}, "config_file", ["a.toml"]),
        (["--config-file", "-"], {}, "config_file", ["-"]),
        ([], {"TW_CONFIG_FILE": "a.toml,b.toml"}, "config_file", ["a.toml", "b.toml"]),
        (["-c", "x.toml"], {"TW_CONFIG_FILE": "a.toml,b.toml"}, "config_file", ["x.toml"]),
        ([], {}, "config_file", None),
        (["--rpc-portal-whitelist", "127.0.0.1"], {}, "rpc_portal_whitelist", ["127.0.0.1/32"]),
        (["--rpc-portal-whitelist", "10.0.0.0/8,::1/128", "--rpc-portal-whitelist", "192.168.0.0/16"], {},
         "rpc_portal_whitelist", ["10.0.0.0/8", "::1/128", "192.168.0.0/16"]),
        ([], {"TW_RPC_PORTAL_WHITELIST": "127.0.0.0/8,::1"}, "rpc_portal_whitelist", ["127.0.0.0/8", "::1/128"]),
        ([], {}, "rpc_portal_whitelist", None),
        (["--file-log-size", "+20"], {}, "file_log_size", 20),
        (["--file-log-size", "18446744073709551615"], {}, "file_log_size", 18446744073709551615),
        (["--file-log-count=7"], {}, "file_log_count", 7),
        ([], {"TW_FILE_LOG_COUNT": "3"}, "file_log_count", 3),
        (["--gen-autocomplete", "nu"], {}, "gen_autocomplete", "nu"),
        (["-w", "udp://127.0.0.1:22020/admin"], {}, "config_server", "udp://127.0.0.1:22020/admin"),
        (["-r", "12345"], {}, "rpc_portal", "12345"),
        ([], {"TW_CONSOLE_LOG_LEVEL": "debug"}, "console_log_level", "debug"),
        # Twins of the flags and of the completion option do nothing.
        ([], {"TW_DAEMON": "true", "TW_CHECK_CONFIG": "true", "TW_DISABLE_ENV_PARSING": "true",
              "TW_GEN_AUTOCOMPLETE": "bash"}, "daemon", False),
        ([], {"TW_GEN_AUTOCOMPLETE": "bash"}, "gen_autocomplete", None),
        (["--check-config", "--daemon", "--disable-env-parsing"], {}, "check_config", True),
        (["--dhcp"], {}, "network_options.dhcp", True),
        (["--dhcp", "false"], {}, "network_options.dhcp", False),
        (["--dhcp=false"], {}, "network_options.dhcp", False),
        (["-d"], {}, "network_options.dhcp", True),
        ([], {}, "network_options.dhcp", None),
        ([], {"TW_DHCP": "true"}, "network_options.dhcp", True),
        (["--dhcp", "false"], {"TW_DHCP": "true"}, "network_options.dhcp", False),
        (["-p", "tcp://a:1,udp://b:2", "-p", "tcp://c:3"], {}, "network_options.peers",
         ["tcp://a:1", "udp://b:2", "tcp://c:3"]),
        (["--peers"], {}, "network_options.peers", []),
        (["--peers", "tcp://a:1", "tcp://b:2", "--dhcp"], {}, "network_options.peers", ["tcp://a:1", "tcp://b:2"]),
        ([], {"TW_PEERS": "tcp://a:1,tcp://b:2"}, "network_options.peers", ["tcp://a:1", "tcp://b:2"]),
        (["--listeners"], {}, "network_options.listeners", []),
        (["-n", "10.0.0.0/24", "-n", "10.1.0.0/24->192.168.0.0/24"], {}, "network_options.proxy_networks",
         ["10.0.0.0/24", "10.1.0.0/24->192.168.0.0/24"]),
        (["--mtu", "65535"], {}, "network_options.mtu", 65535),
        (["--multi-thread-count", "4294967295"], {}, "network_options.multi_thread_count", 4294967295),
        (["--exit-nodes", "10.0.0.1,fd00::1"], {}, "network_options.exit_nodes", ["10.0.0.1", "fd00::1"]),
        (["--bind-device", "false"], {}, "network_options.bind_device", False),
        (["--accept-dns", "true"], {}, "network_options.accept_dns", True),
        (["--no-listener"], {}, "network_options.no_listener", True),
        ([], {}, "network_options.no_listener", False),
        ([], {"TW_NO_LISTENER": "true"}, "network_options.no_listener", True),
        (["--network-name", "from-cli"], {"TW_NETWORK_NAME": "from-env"}, "network_options.network_name",
         "from-cli"),
        ([], {"TW_NETWORK_NAME": "from-env"}, "network_options.network_name", "from-env"),
        ([], {"TW_TCP_WHITELIST": "80", "TW_UDP_WHITELIST": "53"}, "network_options.tcp_whitelist", []),
        ([], {"TW_UDP_WHITELIST": "53"}, "network_options.udp_whitelist", []),
        (["--tcp-whitelist", "80,8000-9000"], {}, "network_options.tcp_whitelist", ["80", "8000-9000"]),
        (["--stun-servers"], {}, "network_options.stun_servers", []),
        ([], {}, "network_options.stun_servers", None),
        (["--relay-network-whitelist", "net1", "dev*"], {}, "network_options.relay_network_whitelist",
         ["net1", "dev*"]),
        (["--encryption-algorithm", "aes-256-gcm"], {}, "network_options.encryption_algorithm", "aes-256-gcm"),
        (["--port-forward", "udp://0.0.0.0:12345/10.126.126.1:23456"], {}, "network_options.port_forward",
         ["udp://0.0.0.0:12345/10.126.126.1:23456"]),
        (["-i", "10.0.0.1/24", "-m", "inst", "-e", "tcp://x:1", "-l", "11010", "-u"], {},
         "network_options.instance_name", "inst"),
        (["-i", "10.0.0.1/24", "-u"], {}, "network_options.disable_encryption", True),
        (["--credential-file", "/tmp/c"], {}, "network_options.credential_file", "/tmp/c"),
    ]

    def test_table(self):
        for args, env, path, expected in self.CASES:
            with self.subTest(args=args, env=env, field=path):
                self.assertEqual(field(parsed(args, env), path), expected)

    def test_nothing_given(self):
        record = parsed([])
        for name in ("config_server", "machine_id", "config_file", "config_dir", "console_log_level",
                     "file_log_level", "file_log_dir", "file_log_size", "file_log_count", "rpc_portal",
                     "rpc_portal_whitelist", "gen_autocomplete"):
            self.assertIsNone(record[name], name)
        for name in ("check_config", "daemon", "disable_env_parsing"):
            self.assertIs(record[name], False, name)
        network = record["network_options"]
        self.assertEqual(len(network), 69)
        lists = {"peers", "proxy_networks", "listeners", "mapped_listeners", "exit_nodes", "port_forward",
                 "tcp_whitelist", "udp_whitelist"}
        for name, value in network.items():
            if name in lists:
                self.assertEqual(value, [], name)
            elif name == "no_listener":
                self.assertIs(value, False)
            else:
                self.assertIsNone(value, name)

    def test_secret_values_leave_the_visible_arguments(self):
        secrets = ["s3cret-network", "s3cret-key", "s3cret-credential", "s3cret-token"]
        args = ["--network-secret", secrets[0], f"--local-private-key={secrets[1]}", "--credential", secrets[2],
                f"-w{secrets[3]}", "--network-name", "keep-me"]
        record = parsed(args)
        self.assertEqual(record["network_options"]["network_secret"], secrets[0])
        self.assertEqual(record["config_server"], secrets[3])
        visible = "\0".join(record["visible_arguments"])
        for secret in secrets:
            self.assertNotIn(secret, visible)
        self.assertIn("keep-me", visible)
        self.assertIn("--network-secret", visible)


USAGE_ERRORS = [
    # (arguments, environment, text the message must name)
    (["--config-file"], {}, "--config-file"),
    (["--rpc-portal-whitelist", "10.0.0.1/8"], {}, "10.0.0.1/8"),
    (["--rpc-portal-whitelist", "10.0.0.0/33"], {}, "10.0.0.0/33"),
    (["--file-log-size", "-1"], {}, "--file-log-size"),
    (["--file-log-size", "18446744073709551616"], {}, "18446744073709551616"),
    (["--file-log-size", "1e3"], {}, "1e3"),
    (["--file-log-size="], {}, "--file-log-size"),
    (["--gen-autocomplete", "Bash"], {}, "Bash"),
    (["--daemon", "--daemon"], {}, "--daemon"),
    (["--rpc-portal", "1", "--rpc-portal", "2"], {}, "--rpc-portal"),
    (["--network-name", "a", "--network-name", "b"], {}, "--network-name"),
    (["--dhcp", "--dhcp"], {}, "--dhcp"),
    (["--proxy-networks"], {}, "--proxy-networks"),
    (["--port-forward"], {}, "--port-forward"),
    (["--port-forward", "no url"], {}, "no url"),
    (["--encryption-algorithm", "AES-GCM"], {}, "AES-GCM"),
    (["--encryption-algorithm", ""], {}, "--encryption-algorithm"),
    (["--encryption-algorithm", "chacha20"], {}, "xor, aes-gcm, aes-256-gcm"),
    (["--mtu", "65536"], {}, "65536"),
    (["--socks5", "-5"], {}, "--socks5"),
    (["--exit-nodes", "10.0.0.0/24"], {}, "10.0.0.0/24"),
    (["--bind-device"], {}, "--bind-device"),
    (["--dhcp", "yes"], {}, "yes"),
    (["--no-listener=true"], {}, "--no-listener"),
    (["--no-listener", "true"], {}, "true"),
    (["--unknown-option"], {}, "--unknown-option"),
    (["-z"], {}, "-z"),
    (["stray"], {}, "stray"),
    (["--", "stray"], {}, "stray"),
    ([], {"TW_MTU": "abc"}, "abc"),
    ([], {"TW_DHCP": "yes"}, "yes"),
    ([], {"TW_NO_LISTENER": "maybe"}, "maybe"),
    ([], {"TW_RPC_PORTAL_WHITELIST": "127.0.0.1,10.0.0.1/8"}, "10.0.0.1/8"),
    # Text values are UTF-8 text, on the command line and in the twins alike ("\udcff" is the byte 0xff).
    (["--network-name", "\udcff"], {}, "--network-name"),
    (["--network-secret=s\udcff"], {}, "--network-secret"),
    (["--peers", "tcp://a:1,tcp://\udcff:2"], {}, "--peers"),
    (["--console-log-level", "\udcff"], {}, "--console-log-level"),
    ([], {"TW_HOSTNAME": "h\udcff"}, "--hostname"),
]


class ExitTest(unittest.TestCase):
    def test_usage_errors_exit_2_on_stderr(self):
        for args, env, named in USAGE_ERRORS:
            with self.subTest(args=args, env=env):
                result = run(PROGRAM, args, env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                err = result.stderr.decode()
                self.assertTrue(err.startswith("error: "), err)
                self.assertIn(named, err)
                self.assertIn("Usage: tarnwick-core [OPTIONS]", err)

    def test_paths_may_be_any_bytes(self):
        # A file name is bytes: one that is no UTF-8 is read like any other.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "n\udcff.toml")
            with open(path, "w") as f:
                f.write('[network_identity]\nnetwork_name = "n"\n')
            for args in (["-c", path], ["--config-file=" + path], ["-c", path + "," + path]):
                result = run(PROGRAM, ["--check-config", *args])
                self.assertEqual(result.returncode, 0, (args, result.stderr))
            result = run(PROGRAM, ["--check-config", "-c", path], {"TW_CONFIG_DIR": d + "/\udcff"})
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_refused_secret_is_not_echoed(self):
        result = run(PROGRAM, ["--network-secret", "a", "--network-secret", "hush-hush"])
        self.assertEqual(result.returncode, 2)
        self.assertNotIn(b"hush-hush", result.stderr)

    def test_usage_line_names_the_program_as_started(self):
        # (argv[0], the name the usage line shows): a last component that is no UTF-8 gives the command's name.
        for argv0, shown in (("/some/dir/my-node", b"my-node"), (b"/some/dir/\xffnode", b"tarnwick-core"),
                             (b"/some/\xff/my-node", b"my-node")):
            with self.subTest(argv0=argv0):
                result = run(PROGRAM, ["--no-such-option"], argv0=argv0)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"Usage: " + shown + b" [OPTIONS]\n", result.stderr)

    def test_version(self):
        with tempfile.TemporaryDirectory() as folder:
            renamed = os.path.join(folder, "some-other-name")
            shutil.copy(PROGRAM, renamed)
            for binary, flag in ((PROGRAM, "-V"), (PROGRAM, "--version"), (renamed, "-V")):
                with self.subTest(binary=binary, flag=flag):
                    result = run(binary, [flag])
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(result.stderr, b"")
                    self.assertRegex(result.stdout.decode(), r"\Atarnwick-core 2\.6\.4-[0-9a-f]{8}~\n\Z")

    def test_help_wins_over_later_options_and_ends_with_0(self):
        for flag in ("-h", "--help"):
            result = run(PROGRAM, ["--dhcp", flag, "--no-such-option"])
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stderr, b"")
            self.assertEqual(result.stdout, run(PROGRAM, ["--help"]).stdout)

    def test_help_screen(self):
        env = {"TW_NETWORK_NAME": "visible-name", "TW_NETWORK_SECRET": "hidden-1", "TW_LOCAL_PRIVATE_KEY": "hidden-2",
               "TW_CREDENTIAL": "hidden-3", "TW_CONFIG_SERVER": "hidden-4"}
        result = run(PROGRAM, ["--help"], env, argv0="/some/dir/my-node")
        self.assertEqual(result.returncode, 0)
        text = result.stdout.decode()
        self.assertTrue(text.startswith(
            "A full meshed p2p VPN, connecting all your devices in one network with one command.\n"))
        self.assertIn("Usage: my-node [OPTIONS]", text)
        for hidden in ("hidden-1", "hidden-2", "hidden-3", "hidden-4"):
            self.assertNotIn(hidden, text)
        for twin in ("TW_NETWORK_SECRET", "TW_LOCAL_PRIVATE_KEY", "TW_CREDENTIAL", "TW_CONFIG_SERVER"):
            self.assertIn(f"[env: {twin}]", text)
        self.assertIn("[env: TW_NETWORK_NAME=visible-name]", text)
        self.assertIn("-p, --peers [<PEERS>...]", text)
        self.assertIn("[possible values: xor, aes-gcm, aes-256-gcm]", text)
        self.assertIn("[possible values: bash, elvish, fish, powershell, zsh, nu]", text)
        self.assertIn("Run in daemon mode", text)
        self.assertIn("per file log size in MB, default is 100MB", text)
        self.assertNotIn("[env: TW_TCP_WHITELIST", text)
        self.assertNotIn("[env: TW_DAEMON", text)
        # One list in record order, the help and version flags last.
        heads = re.findall(r"^  (?:-\w, |    )(--[a-z0-9-]+)", text, re.M)
        order = ["--config-server", "--machine-id", "--config-file", "--config-dir", "--network-name",
                 "--network-secret", "--ipv4", "--credential-file", "--console-log-level", "--file-log-level",
                 "--file-log-dir", "--file-log-size", "--file-log-count", "--rpc-portal", "--rpc-portal-whitelist",
                 "--gen-autocomplete", "--check-config", "--daemon", "--disable-env-parsing"]
        self.assertEqual(len(heads), 15 + 69 + 2)
        self.assertEqual(len(set(heads)), len(heads))
        positions = [heads.index(name) for name in order]
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(heads[-2:], ["--help", "--version"])

    def test_help_language_follows_the_locale(self):
        chinese, english = "以守护进程模式运行", "Run in daemon mode"
        cases = [({"LANG": "zh_CN.UTF-8"}, chinese), ({"LANGUAGE": "zh_CN:en", "LANG": "C"}, chinese),
                 ({"LC_ALL": "C", "LANG": "zh_CN.UTF-8"}, english), ({"LANG": "fr_FR.UTF-8"}, english),
                 ({"LANG": "zh_TW.UTF-8"}, english), ({}, english)]
        for env, expected in cases:
            with self.subTest(env=env):
                result = run(PROGRAM, ["--help"], env)
                self.assertEqual(result.returncode, 0)
                text = result.stdout.decode()
                self.assertIn(expected, text)
                self.assertNotIn(english if expected == chinese else chinese, text)

    def test_a_run_that_parses_ends_with_0(self):
        # Network options that parse go on to build the instance; a listener text the parser takes as any text but
        # the conversion refuses fails the run there (status 1), not the parse (status 2).
        result = run(PROGRAM, ["--network-name", "n", "-l", "tcp:abc", "--rpc-portal", "0"])
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertIn(b"failed to create config from cli", result.stderr)
        self.assertIn(b"invalid listener: tcp:abc", result.stderr)
        self.assertTrue(result.stderr.endswith(b"INFO CORE: Stopping tarnwick...\n"), result.stderr)


SHELLS = ["bash", "elvish", "fish", "powershell", "zsh", "nu"]
# A syntax check by the shell itself, where Debian has the shell: (program, arguments before the script file).
SHELL_CHECKS = {"bash": ("bash", ["-n"]), "zsh": ("zsh", ["-n"]), "fish": ("fish", ["--no-execute"]),
                "elvish": ("elvish", ["-compileonly"])}


class CompletionTest(unittest.TestCase):
    def script(self, shell):
        result = run(PROGRAM, ["--gen-autocomplete", shell])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return result.stdout.decode()

    def test_every_script_names_every_option(self):
        names = re.findall(r"^  (?:-\w, |    )(--[a-z0-9-]+)", run(PROGRAM, ["--help"]).stdout.decode(), re.M)
        self.assertEqual(len(names), 86)
        for shell in SHELLS:
            with self.subTest(shell=shell):
                text = self.script(shell)
                self.assertIn("tarnwick-core", text)
                for name in names:
                    self.assertIn(name[2:], text, name)

    def test_shells_accept_their_scripts(self):
        # nu and PowerShell have no Debian package, so their scripts are checked only for the options they name.
        with tempfile.TemporaryDirectory() as folder:
            for shell, (program, args) in SHELL_CHECKS.items():
                path = os.path.join(folder, "completion." + shell)
                text = self.script(shell)
                if shell == "elvish":
                    # The editor's namespace exists only in an interactive shell on a terminal; the script is
                    # compiled with the completer table as a variable of its own, everything else as written.
                    text = "var arg-completer = [&]\n" + text.replace("edit:completion:arg-completer", "arg-completer")
                with open(path, "w") as out:
                    out.write(text)
                binary = shutil.which(program)
                with self.subTest(shell=shell):
                    self.assertIsNotNone(binary, f"{program} is needed for the completion checks (scripts/install-deps.sh)")
                    result = subprocess.run([binary] + args + [path], capture_output=True, timeout=30)
                    self.assertEqual(result.returncode, 0, result.stderr)

    def test_bash_completion_call(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "completion.bash")
            with open(path, "w") as out:
                out.write(self.script("bash"))
            # (words on the line, index of the word completed, expected offers)
            cases = [
                (["tarnwick-core", "--network-n"], 1, ["--network-name"]),
                (["tarnwick-core", "--gen-autocomplete", ""], 2, SHELLS),
                (["tarnwick-core", "--encryption-algorithm", "aes"], 2, ["aes-gcm", "aes-256-gcm"]),
                (["tarnwick-core", "--dis"], 1, None),
            ]
            for words, index, expected in cases:
                with self.subTest(words=words):
                    code = (f"source {path}; COMP_WORDS=({' '.join(repr(w) for w in words)}); "
                            f"COMP_CWORD={index}; _tarnwick_core; printf '%s\\n' \"${{COMPREPLY[@]}}\"; "
                            "complete -p tarnwick-core")
                    result = subprocess.run(["bash", "-c", code], capture_output=True, timeout=30)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    lines = result.stdout.decode().splitlines()
                    self.assertTrue(lines[-1].startswith("complete ") and lines[-1].endswith(" tarnwick-core"))
                    offers = lines[:-1]
                    if expected is None:
                        self.assertIn("--disable-encryption", offers)
                        self.assertTrue(all(o.startswith("--dis") for o in offers), offers)
                    else:
                        self.assertEqual(offers, expected)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: cli_test.py <tarnwick-core> <tarnwick_cli_probe>")
    PROGRAM, PROBE = sys.argv[1], sys.argv[2]
    for path in (PROGRAM, PROBE):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing program: {path}")
    del sys.argv[1:3]
    unittest.main()
