"""Starts the app four times at the same moment under a virtual X server, as an impatient double click on a desktop
icon does, and reports, as JSON, what X and the processes showed: app_starts_at_once.py VELMORA

All starts find nobody listening yet. One app must run on with its main window; the other starts hand their
arguments to it and end with status 0. A third start afterwards must reach the running app too. xwininfo (Debian's
x11-utils) counts the viewable windows titled "Velmora"; the apps still running at the end get SIGTERM (our own
children)."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import with_xvfb  # noqa: E402
import x_readings  # noqa: E402

STARTS = 4


def viewable_velmora_windows(env):
    return len(x_readings.viewable_windows(env, "Velmora"))


def stop(app):
    if app.poll() is None:
        app.send_signal(signal.SIGTERM)
    try:
        app.wait(timeout=10)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()


def main():
    velmora = sys.argv[1]
    report = {"exits": [], "running": 0, "windows": 0, "third_exit": None}
    with tempfile.TemporaryDirectory() as folder:
        home = os.path.join(folder, "home")
        instances = os.path.join(folder, "instances")
        os.makedirs(home)
        os.makedirs(instances, mode=0o700)
        server, display = with_xvfb.start_xvfb()
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home, VELMORA_INSTANCE_DIR=instances)
        apps = [subprocess.Popen([velmora], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for _ in range(STARTS)]
        try:
            # The starts that hand over end within their hand-over time; the app stays.
            deadline = time.time() + 40
            while time.time() < deadline and sum(1 for app in apps if app.poll() is None) > 1:
                time.sleep(0.1)
            deadline = time.time() + 20
            while time.time() < deadline and viewable_velmora_windows(env) == 0:
                time.sleep(0.1)
            time.sleep(3)
            report["exits"] = sorted(app.returncode for app in apps if app.poll() is not None)
            report["running"] = sum(1 for app in apps if app.poll() is None)
            report["windows"] = viewable_velmora_windows(env)
            third = subprocess.run([velmora], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=60)
            report["third_exit"] = third.returncode
        finally:
            for app in apps:
                stop(app)
            server.terminate()
            server.wait()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
