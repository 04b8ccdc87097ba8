"""Drives the app as a user would, under a virtual X server with a real window manager (Debian's openbox), and
reports what X saw as JSON: app_windows.py VELMORA

Sessions are opened by second starts of the app (the single-instance path: links and --connect forms); windows are
found, closed and moved with wmctrl and xdotool, their frames read with xwininfo. Every process here is our own
child and is ended by its pid."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import with_xvfb  # noqa: E402
import x_readings  # noqa: E402


def run(env, *argv):
    return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=20)


def windows(env):
    """Top-level client windows the window manager manages: {title: id}."""
    out = run(env, "wmctrl", "-l").stdout
    found = {}
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4:
            found[parts[3]] = parts[0]
    return found


def viewable(env, window_id):
    return x_readings.viewable(x_readings.xwininfo(env, window_id))


def frame(env, window_id):
    """The frame's top-left corner (decorations included) and the client's size."""
    info = x_readings.xwininfo(env, window_id)
    ax, ay, rx, ry = (x_readings.number(info, key) for key in (
        "Absolute upper-left X", "Absolute upper-left Y", "Relative upper-left X", "Relative upper-left Y"))
    return {"left": ax - rx, "top": ay - ry, "width": x_readings.number(info, "Width"),
            "height": x_readings.number(info, "Height")}


def saved_main(local):
    """The main window's saved frame in the local options file, as the frame() form, or None."""
    try:
        with open(local, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    found = re.search(r"wm_Main = '([^']*)'", text)
    if not found:
        return None
    try:
        record = json.loads(found.group(1))
        return {"left": int(record["offsetWidth"]), "top": int(record["offsetHeight"]),
                "width": int(record["width"]), "height": int(record["height"])}
    except (ValueError, KeyError, TypeError):
        return None


def placement_detail(env, window_id, app):
    """What X and the app's log say about a window whose saved place differs from its frame: the gravity the app
    asked for, the window manager's frame extents, the frame now and the app's last "Saving frame" lines."""
    hints = run(env, "xprop", "-id", window_id, "WM_NORMAL_HINTS", "_NET_FRAME_EXTENTS").stdout
    return {"x_properties": hints.strip(), "frame_now": frame(env, window_id),
            "saving_lines": app.log_lines("Saving frame")[-6:]}


def wait_for(predicate, limit=40.0):
    """Polls `predicate` until it gives a true value or `limit` seconds passed (generous: the machine may be busy)."""
    deadline = time.time() + limit
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return None


class App:
    def __init__(self, velmora, env, *args):
        self.velmora, self.env = velmora, env
        # The app's log (its standard error) is kept to explain a failed check.
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([velmora, *args], env=env, stdout=subprocess.DEVNULL, stderr=self.log)

    def log_lines(self, word):
        self.log.seek(0)
        return [line.strip() for line in self.log.read().decode(errors="replace").splitlines() if word in line]

    def second_start(self, *args):
        return subprocess.run([self.velmora, *args], env=self.env, capture_output=True, timeout=20).returncode

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def main():
    velmora = sys.argv[1]
    report = {}
    home = tempfile.mkdtemp(prefix="velmora-home-")
    instance = tempfile.mkdtemp(prefix="velmora-instance-")
    server, display = with_xvfb.start_xvfb(("1600x1000x24", "1280x800x24"))
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home, VELMORA_INSTANCE_DIR=instance)
    wm_log = tempfile.TemporaryFile()
    # Without a window manager every check below would only wait out its limit.
    wm = with_xvfb.start_window_manager(env, 20.0, wm_log)
    app = None
    try:
        app = App(velmora, env)
        main_id = wait_for(lambda: windows(env).get("Velmora"))
        # Listed by the window manager a moment before it is mapped on a busy machine.
        report["main_shown"] = bool(main_id) and bool(wait_for(lambda: viewable(env, main_id), 10.0))
        report["main_frame"] = frame(env, main_id) if main_id else None
        if not main_id:
            report["app_exit"] = app.process.poll()
            report["app_log"] = app.log_lines("")[-15:]
            report["windows"] = windows(env)
            raise SystemExit("the main window never appeared: " + json.dumps(report))

        kinds = [("--connect", "111", "111 - Remote Desktop - Velmora"),
                 ("--file-transfer", "222", "222 - File Transfer - Velmora"),
                 ("--view-camera", "333", "333 - View Camera - Velmora"),
                 ("--port-forward", "444", "444 - Port Forward - Velmora"),
                 ("--terminal", "555", "555 - Velmora")]
        report["kinds"] = {}
        for flag, peer, title in kinds:
            handed = app.second_start(flag, peer)
            wid = wait_for(lambda t=title: windows(env).get(t))
            report["kinds"][flag] = {"handed": handed,
                                     "shown": bool(wid) and bool(wait_for(lambda: viewable(env, wid), 10.0))}
        # A link with a password opens the remote window's second tab, not a second window.
        app.second_start("velmora://connection/new/112?password=pw")
        time.sleep(1.0)
        report["remote_windows"] = sum(1 for t in windows(env) if t.endswith("Remote Desktop - Velmora"))

        # A double click on the empty part of the remote window's tab strip maximises the window; another restores
        # it. The clicks come from the X server (xdotool), so Qt pairs them as a double click itself.
        remote = windows(env).get("111 - Remote Desktop - Velmora")
        if remote is not None:
            def maximised():
                state = run(env, "xprop", "-id", remote, "_NET_WM_STATE").stdout
                return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state
            def double_click_strip():
                run(env, "wmctrl", "-ia", remote)
                time.sleep(0.3)
                width = frame(env, remote)["width"]
                run(env, "xdotool", "mousemove", "--window", remote, str(width - 80), "14",
                    "click", "--repeat", "2", "--delay", "80", "1")
            double_click_strip()
            report["strip_double_click_maximised"] = bool(wait_for(maximised, 5.0))
            time.sleep(0.5)  # not paired with the next double click
            double_click_strip()
            report["strip_double_click_restored"] = bool(wait_for(lambda: not maximised(), 5.0))

        # Closing the file-transfer window hides it; the next file transfer shows the same window again.
        ft = wait_for(lambda: windows(env).get("222 - File Transfer - Velmora"))
        if ft is None:
            raise SystemExit("the file-transfer window never appeared: " + json.dumps(report))
        run(env, "wmctrl", "-ic", ft)
        report["closed_hidden"] = bool(wait_for(lambda: not viewable(env, ft)))
        report["process_alive_after_close"] = app.process.poll() is None
        app.second_start("--file-transfer", "223")
        report["hidden_reused"] = bool(wait_for(lambda: viewable(env, ft)))
        report["windows_after_reuse"] = len(windows(env))

        # Placement survives a restart: the main window is moved, the app ends, the next start puts it back.
        local = os.path.join(home, "Library/Preferences/com.quorvel.Velmora/Velmora_local.toml")
        run(env, "xdotool", "windowmove", main_id, "300", "200")
        moved = wait_for(lambda: (lambda f: f if (f["left"], f["top"]) == (300, 200) else None)(frame(env, main_id)))
        moved = moved or frame(env, main_id)
        report["moved_frame"] = moved
        # The save is debounced by a second after the last move; on a busy machine the move may reach the app late,
        # so the record is awaited on disk rather than after a fixed time.
        report["saved_main"] = wait_for(lambda: (lambda r: r if r == moved else None)(saved_main(local)), 15.0) \
            or saved_main(local)
        if report["saved_main"] != moved:
            report["saved_main_detail"] = placement_detail(env, main_id, app)
        report["first_exit"] = app.stop()
        app = App(velmora, env)
        main_id = wait_for(lambda: windows(env).get("Velmora"))
        wait_for(lambda: viewable(env, main_id))
        # The window manager decorates a new window a little after it is mapped; the app corrects its place then.
        report["restored_frame"] = wait_for(lambda: (lambda f: f if f == moved else None)(frame(env, main_id)), 10.0) \
            or frame(env, main_id)

        # A saved place beyond every screen (the file edited while the app is not running) is not taken back: the
        # window is centred instead; a damaged record of another kind is ignored.
        report["second_exit"] = app.stop()
        with open(local, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"wm_Main = '[^']*'", "wm_Main = '" + json.dumps(
            {"width": 1000.0, "height": 700.0, "offsetWidth": 5000.0, "offsetHeight": 200.0, "isMaximized": False,
             "isFullscreen": False}, separators=(",", ":")) + "'", text)
        text = re.sub(r"wm_FileTransfer = '[^']*'", "wm_FileTransfer = '{\"width\":'", text)
        with open(local, "w", encoding="utf-8") as f:
            f.write(text)
        app = App(velmora, env)
        main_id = wait_for(lambda: windows(env).get("Velmora"))
        wait_for(lambda: viewable(env, main_id))
        # Viewable can come before the window manager has framed and placed it (the corner then reads 0, 0).
        report["offscreen_frame"] = wait_for(
            lambda: (lambda f: f if (f["left"], f["top"]) != (0, 0) else None)(frame(env, main_id)), 10.0) \
            or frame(env, main_id)
        app.second_start("--file-transfer", "224")
        ft = wait_for(lambda: windows(env).get("224 - File Transfer - Velmora"))
        report["damaged_record_window_shown"] = bool(ft) and bool(wait_for(lambda: viewable(env, ft), 10.0))

        # Closing the main window and then the last sub-window ends the app.
        app.second_start("--terminal", "556")
        wait_for(lambda: windows(env).get("556 - Velmora"))
        run(env, "wmctrl", "-ic", main_id)
        time.sleep(0.8)
        report["alive_with_a_sub_window"] = app.process.poll() is None
        for title, wid in windows(env).items():
            if title != "Velmora" and viewable(env, wid):
                run(env, "wmctrl", "-ic", wid)
        try:
            report["ended_exit"] = app.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            report["ended_exit"] = None
        # Full screen on the second X screen (":N.1", 1280 x 800, with a window manager of its own): the window
        # covers that screen; closing it leaves full screen first, then hides it.
        env1 = dict(env, DISPLAY=display + ".1")
        wm1 = with_xvfb.start_window_manager(env1, 20.0)
        second = None
        try:
            second = App(velmora, env1)
            wait_for(lambda: windows(env1).get("Velmora"))
            second.second_start("--connect", "777")
            remote = wait_for(lambda: windows(env1).get("777 - Remote Desktop - Velmora"))
            if remote is None:
                raise SystemExit("the remote window on the second screen never appeared: " + json.dumps(report))
            wait_for(lambda: viewable(env1, remote))
            run(env1, "wmctrl", "-ir", remote, "-b", "add,fullscreen")
            wait_for(lambda: frame(env1, remote)["width"] == 1280, 5.0)
            report["fullscreen_frame"] = frame(env1, remote)
            run(env1, "wmctrl", "-ic", remote)
            report["fullscreen_closed_hidden"] = bool(wait_for(lambda: not viewable(env1, remote), 5.0))
            report["fullscreen_left"] = "_NET_WM_STATE_FULLSCREEN" not in run(
                env1, "xprop", "-id", remote, "_NET_WM_STATE").stdout
        finally:
            if second is not None:
                second.stop()
            wm1.terminate()
            wm1.wait()
        # A start typed by hand with an engine's internal arguments is refused.
        refused = subprocess.run([velmora, "multi_window", "3", '{"type":3}'], env=env, capture_output=True, timeout=20)
        report["multi_window_refused"] = refused.returncode

        # Started with a link: the session window opens and the main window stays hidden.
        app = App(velmora, env, "velmora://view-camera/888?password=pw")
        camera = wait_for(lambda: windows(env).get("888 - View Camera - Velmora"))
        report["started_with_link_window"] = bool(camera) and bool(wait_for(lambda: viewable(env, camera)))
        main_id = windows(env).get("Velmora")
        report["started_with_link_main_hidden"] = main_id is None or not viewable(env, main_id)
        report["link_exit"] = app.stop()
        app = None

        # Started with a web address: it is no link of the app, so the main window shows and no session opens.
        app = App(velmora, env, "https://889888/")
        main_id = wait_for(lambda: (lambda w: w if w and viewable(env, w) else None)(windows(env).get("Velmora")))
        report["started_with_web_address_main_shown"] = bool(main_id)
        time.sleep(1.0)
        report["started_with_web_address_windows"] = sorted(windows(env))
        app.stop()
        app = None

        # Started with the app's empty link ("bring the app forward"): the main window shows and counts as shown.
        app = App(velmora, env, "velmora:///")
        main_id = wait_for(lambda: (lambda w: w if w and viewable(env, w) else None)(windows(env).get("Velmora")))
        report["started_with_empty_link_main_shown"] = bool(main_id)
        app.stop()
        app = None

        # The installer window, once closed, is hidden and the process stays; a second start shows it again.
        app = App(velmora, env, "--install")
        installer = wait_for(lambda: (lambda w: w if w and viewable(env, w) else None)(windows(env).get("Velmora")))
        report["install_shown"] = bool(installer)
        if installer:
            run(env, "wmctrl", "-ic", installer)
            report["install_closed_hidden"] = bool(wait_for(lambda: not viewable(env, installer), 10.0))
            report["install_alive_after_close"] = app.process.poll() is None
            report["install_handed"] = app.second_start("--install")
            report["install_shown_again"] = bool(wait_for(lambda: viewable(env, installer), 10.0))
    finally:
        if app is not None:
            app.stop()
        wm.terminate()
        wm.wait()
        server.terminate()
        server.wait()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(instance, ignore_errors=True)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
