#!/usr/bin/python3
"""The node's logging in a real process: stream routing, timestamps read by datetime.fromisoformat, the log file,
filter reloads, a full disk, and day rotation of a process whose clock faketime moves past midnight."""
import datetime
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

PROBE = sys.argv.pop(1)
LINE = re.compile(r"^(\S+) +(ERROR|WARN|INFO|DEBUG|TRACE) (\S+): (.*)$")


def run(args, commands, env_extra=None, cwd=None, wrapper=()):
    env = {k: v for k, v in os.environ.items() if k != "TARNWICK_LOG"}
    env.update(env_extra or {})
    proc = subprocess.run([*wrapper, PROBE, *args], input="\n".join(commands) + "\n", capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=60)
    return proc


def faketime_asan_options():
    """faketime preloads its library ahead of everything; a probe built with AddressSanitizer refuses to start
    unless the sanitizer's runtime comes first, a check that is about the sanitizer's own interceptors, not ours."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return (options + ":" if options else "") + "verify_asan_link_order=0"


def parsed(text):
    lines = []
    for raw in text.splitlines():
        m = LINE.match(raw)
        if not m:
            raise AssertionError(f"not a log line: {raw!r}")
        stamp = datetime.datetime.fromisoformat(m.group(1))
        if stamp.tzinfo is None:
            raise AssertionError(f"timestamp without offset: {raw!r}")
        lines.append((stamp, m.group(2), m.group(3), m.group(4)))
    return lines


class Routing(unittest.TestCase):
    def test_defaults_show_core_info_and_all_warnings_on_stderr_only_and_create_no_file(self):
        with tempfile.TemporaryDirectory() as cwd:
            p = run([], ["log info CORE started", "log debug CORE hidden", "log error tarnwick::peers refused",
                         "log warn tarnwick::common::config misspelt", "log info tarnwick::peers hidden too"],
                    cwd=cwd)
            self.assertEqual(p.returncode, 0, p.stderr)
            lines = parsed(p.stderr)
            self.assertEqual([(l[1], l[2], l[3]) for l in lines],
                             [("INFO", "CORE", "started"), ("ERROR", "tarnwick::peers", "refused"),
                              ("WARN", "tarnwick::common::config", "misspelt")])
            self.assertEqual(p.stdout, "")
            self.assertEqual(os.listdir(cwd), [])
            self.assertNotIn("before the set-up", p.stderr)

    def test_console_debug_splits_streams(self):
        p = run(["--console-log-level", "debug"],
                ["log debug CORE c-debug", "log warn tarnwick::peers p-warn", "log info tarnwick::peers p-info",
                 "log debug tarnwick::rpc r-debug", "log trace CORE c-trace"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([l[3] for l in parsed(p.stderr)], ["c-debug", "p-warn"])
        self.assertEqual([l[3] for l in parsed(p.stdout)], ["p-info", "r-debug"])

    def test_console_off_writes_nothing(self):
        p = run(["--console-log-level", "OFF"], ["log error CORE boom", "log error x::y boom"])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))

    def test_filter_variable_replaces_the_console_level(self):
        p = run([], ["log debug tarnwick::peers shown", "log debug tarnwick::rpc hidden"],
                env_extra={"TARNWICK_LOG": "warn,tarnwick::peers=debug"})
        self.assertEqual([l[3] for l in parsed(p.stdout)], ["shown"])

    def test_invalid_directive_fails_the_set_up(self):
        p = run([], ["log info CORE never"], env_extra={"TARNWICK_LOG": "a=verbose"})
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith("failed to create env filter"), p.stderr)
        self.assertIn("invalid filter directive", p.stderr)

    def test_timestamps_carry_the_local_offset(self):
        for tz, offset in (("UTC", datetime.timedelta(0)), ("XXX-05:30:30", datetime.timedelta(hours=5, minutes=30, seconds=30)),
                           ("YYY+03", datetime.timedelta(hours=-3))):
            p = run([], ["log info CORE tick"], env_extra={"TZ": tz})
            (stamp, *_), = parsed(p.stderr)
            self.assertEqual(stamp.utcoffset(), offset, (tz, p.stderr))
            now = datetime.datetime.now(datetime.timezone.utc)
            self.assertLess(abs((now - stamp).total_seconds()), 30, (tz, p.stderr))
            if offset == datetime.timedelta(0):
                self.assertTrue(p.stderr.split(" ", 1)[0].endswith("Z"), p.stderr)


class FileAndReload(unittest.TestCase):
    def test_file_level_and_reloads(self):
        with tempfile.TemporaryDirectory() as logs:
            p = run(["--console-log-level", "off", "--file-log-level", "info", "--file-log-dir", logs],
                    ["file-level", "log info tarnwick::peers one", "log debug tarnwick::peers hidden",
                     "reload verbose", "reload off", "log error CORE silent", "reload trace",
                     "log trace tarnwick::peers two", "reload 4"],
                    env_extra={"TARNWICK_LOG": ""})
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout, "file-level=info\n")
            self.assertEqual(os.listdir(logs), ["tarnwick.log"])
            with open(os.path.join(logs, "tarnwick.log")) as f:
                lines = parsed(f.read())
            messages = [l[3] for l in lines]
            self.assertIn("one", messages)
            self.assertIn("two", messages)
            self.assertNotIn("hidden", messages)
            self.assertNotIn("silent", messages)
            self.assertTrue(any(m.startswith("Failed to parse new log level verbose: ") for m in messages), messages)
            self.assertIn("Reload log filter succeed, new filter level: trace", messages)
            self.assertIn("Reload log filter succeed, new filter level: 4", messages)

    def test_reload_with_an_invalid_variable_keeps_the_old_filter(self):
        with tempfile.TemporaryDirectory() as logs:
            p = run(["--console-log-level", "off", "--file-log-dir", logs],
                    ["reload debug", "log error CORE silent"], env_extra={"TARNWICK_LOG": "a=verbose"})
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(os.listdir(logs), [])

    def test_day_change_rotates_under_faketime(self):
        faketime = shutil.which("faketime")
        self.assertIsNotNone(faketime, "faketime is missing: scripts/install-deps.sh installs it")
        with tempfile.TemporaryDirectory() as logs:
            p = run(["--console-log-level", "off", "--file-log-level", "info", "--file-log-dir", logs],
                    ["log info CORE before midnight", "sleep 30000", "log info CORE after midnight"],
                    env_extra={"TZ": "UTC", "ASAN_OPTIONS": faketime_asan_options()},
                    # Twenty faked seconds before midnight (two real ones at ten times the speed) leave a busy
                    # machine room to start the program before the first line.
                    wrapper=(faketime, "-f", "@2026-12-19 23:59:40 x10"))
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(sorted(os.listdir(logs)), ["tarnwick.log", "tarnwick.log.1"])
            with open(os.path.join(logs, "tarnwick.log.1")) as f:
                old = parsed(f.read())
            with open(os.path.join(logs, "tarnwick.log")) as f:
                new = parsed(f.read())
            self.assertEqual([l[3] for l in old], ["before midnight"])
            self.assertEqual([l[3] for l in new], ["after midnight"])
            self.assertEqual(old[0][0].date(), datetime.date(2026, 12, 19))
            self.assertEqual(new[0][0].date(), datetime.date(2026, 12, 20))

    def test_a_fifo_in_place_of_the_log_file(self):
        # Nobody reads it: the records are lost with one warning and the process goes on (a blocking opening would
        # hold every thread that logs for ever). Someone reads it: the records arrive there, as a file would take them.
        args = ["--console-log-level", "off", "--file-log-level", "info"]
        with tempfile.TemporaryDirectory() as logs:
            fifo = os.path.join(logs, "tarnwick.log")
            os.mkfifo(fifo)
            p = run([*args, "--file-log-dir", logs], ["log info CORE lost", "log warn CORE lost too", "file-level"])
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout, "file-level=info\n")
            self.assertEqual(p.stderr, "WARNING: failed to write log file %s: No such device or address\n" % fifo)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            try:
                p = run([*args, "--file-log-dir", logs], ["log info CORE one", "log warn tarnwick::peers two"])
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stderr, "")
                received = b""
                while chunk := os.read(reader, 65536):
                    received += chunk
            finally:
                os.close(reader)
            self.assertEqual([(l[1], l[2], l[3]) for l in parsed(received.decode())],
                             [("INFO", "CORE", "one"), ("WARN", "tarnwick::peers", "two")])
            self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_a_link_or_a_file_of_another_user_in_place_of_the_log_file(self):
        # A log directory that others can write: what they put at the log file's name takes no record. A link
        # would have the records appended to the file of ours it names, a file of theirs would hand them over.
        self.assertEqual(os.geteuid(), 0, "handing a file to another user needs root")
        args = ["--console-log-level", "off", "--file-log-level", "info"]
        with tempfile.TemporaryDirectory() as logs, tempfile.TemporaryDirectory() as home:
            os.chmod(logs, 0o1777)
            victim = os.path.join(home, "authorized_keys")
            with open(victim, "w") as f:
                f.write("ssh-ed25519 AAAA kept\n")
            path = os.path.join(logs, "tarnwick.log")
            cases = [
                ("link", lambda: os.symlink(victim, path), "Too many levels of symbolic links"),
                ("foreign file", lambda: (open(path, "w").close(), os.chown(path, 65534, 65534), os.chmod(path, 0o666)),
                 "Operation not permitted"),
            ]
            for name, plant, reason in cases:
                with self.subTest(planted=name):
                    plant()
                    try:
                        p = run([*args, "--file-log-dir", logs], ["log info CORE secret-ish record", "file-level"])
                        self.assertEqual(p.returncode, 0, p.stderr)
                        self.assertEqual(p.stderr, "WARNING: failed to write log file %s: %s\n" % (path, reason))
                        with open(victim) as f:
                            self.assertEqual(f.read(), "ssh-ed25519 AAAA kept\n")
                        if not os.path.islink(path):
                            self.assertEqual(os.path.getsize(path), 0)
                    finally:
                        os.unlink(path)
            # A file of our own in the same place takes the records as before.
            p = run([*args, "--file-log-dir", logs], ["log info CORE own record"])
            self.assertEqual((p.returncode, p.stderr), (0, ""))
            with open(path) as f:
                self.assertEqual([l[3] for l in parsed(f.read())], ["own record"])

    def test_a_full_disk_cuts_one_record_and_the_next_begins_its_own_line(self):
        # A log directory on a small tmpfs in a mount namespace of the test's own, full but for the rest of the log
        # file's last page: a long record is cut where the space ends, a record logged while the disk stays full is
        # lost, and once there is room again the next record stands on a line of its own. One warning says why.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.fail("a full disk needs root and unshare(1) for a tmpfs in a mount namespace of the test's own")
        long_text = "x" * 6000
        script = r'''
set -e
mount -t tmpfs -o size=64k tmpfs "$LOGS"
echo "from an earlier run" > "$LOGS/tarnwick.log"
dd if=/dev/zero of="$LOGS/filler" bs=4k 2>/dev/null || true
{ echo "log info CORE $LONG"; echo "log info CORE while full"; sleep 1; rm "$LOGS/filler"; echo "log info CORE after"; } |
  "$PROBE" --console-log-level off --file-log-level info --file-log-dir "$LOGS"
echo "status $?"
cat "$LOGS/tarnwick.log"
'''
        with tempfile.TemporaryDirectory() as logs:
            env = {k: v for k, v in os.environ.items() if k != "TARNWICK_LOG"}
            env.update({"LOGS": logs, "PROBE": PROBE, "LONG": long_text})
            p = subprocess.run(["unshare", "-m", "/bin/sh", "-c", script], capture_output=True, text=True, env=env,
                               timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        warning = "WARNING: failed to write log file " + os.path.join(logs, "tarnwick.log") + ": No space left on device"
        self.assertEqual(p.stderr.splitlines(), [warning])
        lines = p.stdout.splitlines()
        self.assertEqual(lines[:2], ["status 0", "from an earlier run"], p.stdout)
        self.assertEqual(len(lines), 4, p.stdout)
        cut = LINE.match(lines[2])
        self.assertIsNotNone(cut, lines[2])
        self.assertEqual(cut.group(3), "CORE")
        self.assertTrue(0 < len(cut.group(4)) < len(long_text) and set(cut.group(4)) == {"x"}, lines[2])
        self.assertEqual([l[3] for l in parsed(lines[3])], ["after"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
