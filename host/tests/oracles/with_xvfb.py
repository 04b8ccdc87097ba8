"""Runs a command under a virtual X server of its own: with_xvfb.py [--screen WxHxD] COMMAND [ARGS...]

The server picks a free display itself (-displayfd), so parallel runs never collide (xvfb-run -a picks a number
that looks free and can lose it to a run starting beside it); it is stopped when the command ends, and the
command's exit code is returned."""
import os
import subprocess
import sys
import tempfile
import time


def start_xvfb(screens=("1600x1000x24",)):
    """Starts Xvfb with one X screen per size given (":N.0", ":N.1", ...); returns the server and ":N"."""
    read_end, write_end = os.pipe()
    screen_args = []
    for number, size in enumerate(screens):
        screen_args += ["-screen", str(number), size]
    # -noreset: by default the server resets each time its last client leaves, and a client connecting meanwhile
    # is turned away ("could not connect to display"). The recipes' first clients come and go (the accessibility
    # bus launcher sets its root window property and leaves, `wmctrl -m` asks and leaves) while the program under
    # test connects; a reset would also drop that property.
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), *screen_args, "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        server.kill()
        server.wait()
        raise SystemExit("with_xvfb: Xvfb did not report a display")
    return server, ":" + number.decode().strip()


def start_window_manager(env, limit, log=None):
    """Debian's openbox on env's display, returned once it answers as the window manager (`wmctrl -m`). On a busy
    machine openbox now and then exits at its start (also when the one before it still held the display), and a
    `wmctrl -m` can hang: one that has not answered within `limit` seconds is ended and started once more. Its output
    goes to `log` (a binary file) when given; a second failure exits naming both statuses and the output's end."""
    output = log if log is not None else tempfile.TemporaryFile()
    statuses = []
    for _ in range(2):
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=output, stderr=output)
        deadline = time.monotonic() + limit
        while wm.poll() is None and time.monotonic() < deadline:
            try:
                answer = subprocess.run(["wmctrl", "-m"], env=env, capture_output=True, text=True,
                                        timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                break
            if answer.returncode == 0 and "openbox" in answer.stdout.lower():
                return wm
            time.sleep(0.1)
        if wm.poll() is None:
            wm.kill()
        statuses.append(wm.wait())
    output.seek(0)
    raise SystemExit("openbox did not come up (exit statuses %s): %s"
                     % (statuses, output.read().decode(errors="replace")[-2000:]))


def main():
    args = sys.argv[1:]
    screens = []
    while len(args) >= 2 and args[0] == "--screen":
        screens.append(args[1])
        args = args[2:]
    if not args:
        raise SystemExit("usage: with_xvfb.py [--screen WxHxD] COMMAND [ARGS...]")
    server, display = start_xvfb(tuple(screens) or ("1600x1000x24",))
    try:
        env = dict(os.environ, DISPLAY=display)
        return subprocess.call(args, env=env)
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
