"""Pastes bytes into an interactive bash on a pseudo-terminal and tells whether bash ran anything of them.

Usage: bash_paste.py WORKDIR, the paste's bytes as hex on standard input. Bash starts in WORKDIR with
TERM=xterm-256color; once it has switched bracketed-paste mode on and shown its prompt, the bytes are written, then
Ctrl-U (it drops a line that was only pasted, read in order with the input, where a signal could stop what runs), then
a command whose output marks the end. Prints "ran" when
WORKDIR/pwned exists afterwards, else "safe". Every wait is bounded; a missing step exits 2 with its reason.
"""
import os
import pty
import select
import signal
import sys
import time

workdir = sys.argv[1]
paste = bytes.fromhex(sys.stdin.read().strip())
env = {"TERM": "xterm-256color", "HOME": workdir, "PATH": "/usr/bin:/bin", "PS1": "READY> ", "INPUTRC": "/dev/null"}

pid, fd = pty.fork()
if pid == 0:
    os.chdir(workdir)
    os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)

seen = b""


def wait_for(needle, what, limit=20.0):
    global seen
    deadline = time.monotonic() + limit
    while needle not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            print("timed out waiting for " + what + "; output: " + repr(seen[-400:]), file=sys.stderr)
            os.kill(pid, signal.SIGKILL)
            sys.exit(2)
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                print("bash ended early; output: " + repr(seen[-400:]), file=sys.stderr)
                sys.exit(2)
            seen += chunk
    index = seen.index(needle)
    seen = seen[index + len(needle):]


wait_for(b"\x1b[?2004h", "bracketed-paste mode")
wait_for(b"READY> ", "the prompt")
os.write(fd, paste)
os.write(fd, b"\x15")
# ":;" first: when bash ran the paste's own command, the rest of the paste reaches a fresh prompt, and on a busy
# machine readline can time out inside its escape sequence and keep the "~"; the stray word then fails on its own
# and the marker command still runs.
os.write(fd, b":;echo END-$((20+22))\r")
wait_for(b"END-42", "the closing command")
os.write(fd, b"exit\r")
os.waitpid(pid, 0)
print("ran" if os.path.exists(os.path.join(workdir, "pwned")) else "safe")
