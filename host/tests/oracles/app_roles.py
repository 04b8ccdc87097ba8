"""Starts the app once for each command line of a table under a virtual X server with Debian's openbox, and reports
the windows X shows of it (wmctrl, xwininfo, xprop), whether it still runs, and its exit status after SIGTERM.

    app_roles.py VELMORA

Each start has a home folder and an instance folder of its own, so no start hands over to another. A case may
store main options in the configuration file first."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from with_xvfb import start_xvfb  # noqa: E402

CASES = [
    {"name": "install", "args": ["--install"]},
    {"name": "install later in the list", "args": ["x", "--install"]},
    {"name": "manager", "args": ["--cm"]},
    {"name": "manager kept hidden", "args": ["--cm"], "options": {"hide-cm": "Y"}},
    {"name": "manager flag not first", "args": ["x", "--cm"]},
]


def x(env, *argv):
    return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=20).stdout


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


def run_case(velmora, display, case):
    home = tempfile.mkdtemp(prefix="velmora-roles-home-")
    instances = tempfile.mkdtemp(prefix="velmora-roles-inst-")
    try:
        if case.get("options"):
            folder = os.path.join(home, "Library/Preferences/com.quorvel.Velmora")
            os.makedirs(folder)
            with open(os.path.join(folder, "Velmora2.toml"), "w") as f:
                f.write("[options]\n" + "".join("%s = '%s'\n" % kv for kv in case["options"].items()))
        env = dict(os.environ, DISPLAY=display, HOME=home, VELMORA_INSTANCE_DIR=instances, QT_QPA_PLATFORM="xcb")
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 20
            while time.time() < deadline and "openbox" not in x(env, "wmctrl", "-m").lower():
                time.sleep(0.2)
            app = subprocess.Popen([velmora, *case["args"]], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            windows = []
            deadline = time.time() + 20
            while time.time() < deadline and not windows:
                time.sleep(0.3)
                windows = shown_windows(env, app.pid)
            # A window that is moved or resized once shown has settled after this; a hidden start shows nothing.
            time.sleep(1.5)
            windows = shown_windows(env, app.pid)
            running = app.poll() is None
            app.terminate()
            try:
                status = app.wait(timeout=15)
            except subprocess.TimeoutExpired:
                app.kill()
                status = app.wait()
        finally:
            wm.terminate()
            wm.wait()
        return {"name": case["name"], "windows": windows, "running": running, "exit": status}
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(instances, ignore_errors=True)


def main():
    velmora = sys.argv[1]
    server, display = start_xvfb(("1600x1000x24",))
    try:
        report = [run_case(velmora, display, case) for case in CASES]
    finally:
        server.terminate()
        server.wait()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
