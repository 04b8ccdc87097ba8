#!/usr/bin/python3
"""Processes that panic: the report on standard error and in tarnwick-panic.log, its place when the working
directory cannot take it, the thread and payload lines, the time line read by datetime, status 1."""
import datetime
import os
import stat
import subprocess
import sys
import tempfile
import unittest

PROBE = sys.argv.pop(1)
BANNER = "=" * 70 + "\n" + "!PANIC!" * 10 + "\n" + "=" * 70 + "\n"


def run(mode, cwd, env_extra=None, timeout=60):
    env = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
    env.update(env_extra or {})
    return subprocess.run([PROBE, mode], capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)


def report_fields(text):
    start = text.index("panic occurred, if this is a bug")
    lines = text[start:].split("\n")
    fields = {}
    for line in lines[1:10]:
        if not line.startswith("    "):
            break
        key, _, value = line[4:].partition(": ")
        fields[key] = value
    return fields


class Panics(unittest.TestCase):
    def test_text_panic_on_the_main_thread(self):
        with tempfile.TemporaryDirectory() as cwd:
            p = run("text", cwd)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertTrue(p.stderr.startswith(BANNER), p.stderr[:300])
            self.assertEqual(p.stderr.count(BANNER), 2)
            fields = report_fields(p.stderr)
            self.assertEqual(fields["tarnwick version"], "2.6.4-0000abcd~")
            self.assertEqual(fields["os"], "linux")
            self.assertEqual(fields["arch"], os.uname().machine)
            self.assertEqual(fields["panic is recorded in"], "tarnwick-panic.log")
            self.assertEqual(fields["thread"], "main")
            self.assertEqual(fields["panic info"], "boom")
            self.assertRegex(fields["location"], r"panic_probe\.cpp:\d+:\d+$")
            when = datetime.datetime.strptime(fields["time"], "%Y-%m-%d %H:%M:%S.%f %z")
            self.assertLess(abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()), 60)
            self.assertIn("backtrace saved to tarnwick-panic.log", p.stderr)
            path = os.path.join(cwd, "tarnwick-panic.log")
            with open(path) as f:
                logged = f.read()
            self.assertTrue(logged.startswith("panic occurred"), logged[:200])
            self.assertEqual(logged.count(BANNER), 1)
            self.assertEqual(report_fields(logged), fields)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            # Reports of later runs accumulate.
            run("text", cwd)
            with open(path) as f:
                self.assertEqual(f.read().count("panic info: boom"), 2)

    def test_threads_payloads_and_signals(self):
        cases = [("thread", "<unnamed>", "in a worker"), ("named", "worker-1", "in a named worker"),
                 ("throw-error", "main", "nobody caught this"), ("throw-int", "main", "<unknown panic info>"),
                 ("segv", "main", "fatal signal 11 (SIGSEGV)")]
        for mode, thread, info in cases:
            with tempfile.TemporaryDirectory() as cwd:
                p = run(mode, cwd)
                self.assertEqual(p.returncode, 1, (mode, p.stderr))
                fields = report_fields(p.stderr)
                self.assertEqual((fields["thread"], fields["panic info"]), (thread, info), mode)
                self.assertTrue(os.path.exists(os.path.join(cwd, "tarnwick-panic.log")), mode)

    def test_threads_that_end_give_their_signal_stack_back(self):
        # Under the leak checker a stack left behind by an ended thread is reported and fails the exit status.
        with tempfile.TemporaryDirectory() as cwd:
            p = run("worker-stacks", cwd)
            self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_log_goes_to_the_temporary_directory_or_nowhere(self):
        with tempfile.TemporaryDirectory() as tmp:
            p = run("text", "/proc", {"TMPDIR": tmp})
            self.assertEqual(p.returncode, 1)
            recorded = os.path.join(tmp, "tarnwick-panic.log")
            self.assertEqual(report_fields(p.stderr)["panic is recorded in"], recorded)
            self.assertTrue(os.path.exists(recorded))
        p = run("text", "/proc", {"TMPDIR": "/proc/sys"})
        self.assertEqual(p.returncode, 1)
        self.assertEqual(report_fields(p.stderr)["panic is recorded in"], "<no file>")

    def test_a_planted_link_is_not_followed(self):
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(cwd, "victim")
            with open(target, "w") as f:
                f.write("keep")
            os.symlink(target, os.path.join(cwd, "tarnwick-panic.log"))
            p = run("text", cwd, {"TMPDIR": tmp})
            self.assertEqual(p.returncode, 1)
            with open(target) as f:
                self.assertEqual(f.read(), "keep")
            self.assertEqual(report_fields(p.stderr)["panic is recorded in"], os.path.join(tmp, "tarnwick-panic.log"))

    def test_other_kinds_of_file_where_the_log_belongs(self):
        # A crash must end with status 1 whatever stands at the log's place: a FIFO nobody reads would hold the
        # opening for ever (a local user can plant one in a shared working directory), a directory cannot take it.
        # (what stands in the working directory, what in the temporary one, where the report is recorded)
        cases = [
            ("fifo", None, "tmp"),
            ("directory", None, "tmp"),
            ("fifo", "fifo", "<no file>"),
        ]
        for in_cwd, in_tmp, recorded in cases:
            with self.subTest(cwd=in_cwd, tmp=in_tmp), tempfile.TemporaryDirectory() as cwd, \
                    tempfile.TemporaryDirectory() as tmp:
                for folder, kind in ((cwd, in_cwd), (tmp, in_tmp)):
                    place = os.path.join(folder, "tarnwick-panic.log")
                    if kind == "fifo":
                        os.mkfifo(place)
                    elif kind == "directory":
                        os.mkdir(place)
                try:
                    p = run("text", cwd, {"TMPDIR": tmp}, timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail("the panicking process hung on the planted file instead of ending")
                self.assertEqual(p.returncode, 1)
                expected = os.path.join(tmp, "tarnwick-panic.log") if recorded == "tmp" else recorded
                self.assertEqual(report_fields(p.stderr)["panic is recorded in"], expected)
                if recorded == "tmp":
                    with open(expected) as f:
                        self.assertIn("panic info: boom", f.read())

    def test_saved_line_in_chinese(self):
        with tempfile.TemporaryDirectory() as cwd:
            p = run("text", cwd, {"LANG": "zh_CN.UTF-8"})
            self.assertIn("回溯信息已保存到tarnwick-panic.log", p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
