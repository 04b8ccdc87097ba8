"""Starts the app under a virtual X server and reports, as JSON, what X and the core's call log saw:
app_launch.py VELMORA CALL_LOG

xwininfo (Debian's x11-utils) tells whether a window titled "Velmora" is mapped and viewable; the app must still
be running a moment later; it is then asked to quit with SIGTERM (it is our own child) and its exit status reported."""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import with_xvfb  # noqa: E402
import x_readings  # noqa: E402


def viewable_velmora_window(env):
    """True when one of the top-level windows titled "Velmora" is mapped and viewable."""
    return bool(x_readings.viewable_windows(env, "Velmora"))


def main():
    velmora, call_log = sys.argv[1], sys.argv[2]
    server, display = with_xvfb.start_xvfb()
    env = dict(os.environ, DISPLAY=display, PARLANE_CALL_LOG=call_log, QT_QPA_PLATFORM="xcb")
    report = {"window_viewable": False, "alive_after_window": False, "calls": [], "exit": None}
    app = subprocess.Popen([velmora], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 20
        while time.time() < deadline and app.poll() is None:
            if viewable_velmora_window(env):
                report["window_viewable"] = True
                break
            time.sleep(0.1)
        time.sleep(0.5)
        report["alive_after_window"] = app.poll() is None
        report["calls"] = [entry["fn"] for entry in x_readings.call_log(call_log)]
    finally:
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
        try:
            app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        report["exit"] = app.returncode
        server.terminate()
        server.wait()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
