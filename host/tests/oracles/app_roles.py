"""Starts the app once for each command line of a table under a virtual X server with Debian's openbox, and reports
the windows X shows of it (wmctrl, xwininfo, xprop), whether it still runs, and its exit status after SIGTERM.

    app_roles.py VELMORA

Each start has a home folder and an instance folder of its own, so no start hands over to another; one openbox, with
an empty home folder of its own, serves them all. A case may store main options in the configuration file first.
Every wait is for an event (the window manager's answer, a window shown, the app's end) with one limit for a loaded
machine; only a start that should show nothing is watched for a fixed time."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from with_xvfb import start_window_manager, start_xvfb  # noqa: E402

CASES = [
    {"name": "install", "args": ["--install"]},
    {"name": "install later in the list", "args": ["x", "--install"]},
    # The connection manager shows itself while a client is connected (the stand-in core lists this one at its start).
    {"name": "manager", "args": ["--cm"], "env": {"PARLANE_CM_CLIENTS": '[{"id": 1, "name": "ada", "peer_id": "1"}]'}},
    {"name": "manager kept hidden", "args": ["--cm"], "options": {"hide-cm": "Y"}, "shows_nothing": True,
     "env": {"PARLANE_CM_CLIENTS": '[{"id": 1, "name": "ada", "peer_id": "1"}]'}},
    {"name": "manager flag not first", "args": ["x", "--cm"]},
]
LOADED = 60.0  # how long a step the machine is asked for (a start, a window shown, an end) may take under load
HIDDEN = 20.0  # how long a start that shows nothing is watched: many times what a shown start takes under load
SETTLED = 1.5  # a window shown is read again until its place and size have stayed the same for this long


def x(env, *argv):
    return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=LOADED).stdout


def shown_windows(env, pid):
    found = []
    for line in x(env, "wmctrl", "-l", "-p").splitlines():
        parts = line.split(None, 4)
        if len(parts) < 3 or parts[2] != str(pid):
            continue
        info = x(env, "xwininfo", "-id", parts[0])
        fields = dict((k.strip(), v.strip()) for k, v in
                      (row.split(":", 1) for row in info.splitlines() if ":" in row))
        if fields.get("Map State") != "IsViewable":
            continue
        found.append({"left": int(fields["Absolute upper-left X"]), "top": int(fields["Absolute upper-left Y"]),
                      "width": int(fields["Width"]), "height": int(fields["Height"]),
                      "above": "_NET_WM_STATE_ABOVE" in x(env, "xprop", "-id", parts[0], "_NET_WM_STATE")})
    return found


def wait_until(done, limit):
    """Asks `done` again and again until it gives something true (returned) or `limit` seconds have passed (None)."""
    deadline = time.monotonic() + limit
    while True:
        value = done()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(0.1)


def settled_windows(env, pid):
    """The shown windows of `pid` once they have kept their place and size for SETTLED seconds (the app places a
    window right after showing it, and the window manager takes its time to follow)."""
    deadline = time.monotonic() + LOADED
    last = shown_windows(env, pid)
    since = time.monotonic()
    while time.monotonic() - since < SETTLED and time.monotonic() < deadline:
        time.sleep(0.1)
        now = shown_windows(env, pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def run_case(velmora, display, case):
    home = tempfile.mkdtemp(prefix="velmora-roles-home-")
    instances = tempfile.mkdtemp(prefix="velmora-roles-inst-")
    log = tempfile.TemporaryFile()  # the app's standard error, reported for a start that went wrong
    try:
        if case.get("options"):
            folder = os.path.join(home, "Library/Preferences/com.quorvel.Velmora")
            os.makedirs(folder)
            with open(os.path.join(folder, "Velmora2.toml"), "w") as f:
                f.write("[options]\n" + "".join("%s = '%s'\n" % kv for kv in case["options"].items()))
        env = dict(os.environ, DISPLAY=display, HOME=home, VELMORA_INSTANCE_DIR=instances, QT_QPA_PLATFORM="xcb",
                   **case.get("env", {}))
        app = subprocess.Popen([velmora, *case["args"]], env=env, stdout=subprocess.DEVNULL, stderr=log)
        shown = wait_until(lambda: shown_windows(env, app.pid) or app.poll() is not None,
                           HIDDEN if case.get("shows_nothing") else LOADED)
        windows = settled_windows(env, app.pid) if shown else []
        running = app.poll() is None
        app.terminate()
        try:
            status = app.wait(timeout=LOADED)
        except subprocess.TimeoutExpired:
            app.kill()
            status = app.wait()
        log.seek(0)
        return {"name": case["name"], "windows": windows, "running": running, "exit": status,
                "log": log.read().decode(errors="replace")[-2000:]}
    finally:
        log.close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(instances, ignore_errors=True)


def main():
    velmora = sys.argv[1]
    server, display = start_xvfb(("1600x1000x24",))
    wm = None
    wm_home = tempfile.mkdtemp(prefix="velmora-roles-wm-")
    try:
        wm = start_window_manager(dict(os.environ, DISPLAY=display, HOME=wm_home), LOADED)
        report = [run_case(velmora, display, case) for case in CASES]
    finally:
        if wm is not None:
            wm.terminate()
            wm.wait()
        server.terminate()
        server.wait()
        shutil.rmtree(wm_home, ignore_errors=True)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
