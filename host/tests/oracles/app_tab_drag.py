"""Drags a session tab from one remote-desktop window of the running app onto another's tab strip, under a virtual X
server of its own with a real window manager (Debian's openbox), and reports as JSON what X and the core's call log
saw: app_tab_drag.py VELMORA CALL_LOG

Two sessions to the stand-in core's loopback peer are opened by second starts, each in a window of its own (the
local option that opens new connections in tabs is off). xdotool presses on the second window's tab and moves the
X pointer (XTEST) onto the first window's strip; the drag is the window system's own (XDND): its start is seen as
the owner of the "XdndSelection" selection (python3-xlib), its arrival over the strip as the strip's highlight on
the screen (ImageMagick's import, PIL), and only then is the button released. Every wait polls what X shows, up to
a limit. Every process here is our own child and is ended by its pid."""
import json
import os
import subprocess
import sys
import tempfile
import time

from Xlib import display as xdisplay

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_remote_frames as frames  # noqa: E402
import app_windows as windows_oracle  # noqa: E402
import with_xvfb  # noqa: E402
import x_readings  # noqa: E402

# Where the two windows stand (frame origin and client size), side by side on a 1600 x 1000 screen.
PLACES = {"111": (0, 0, 780, 560), "222": (800, 0, 780, 560)}
# A point on a window's first tab, and the point of the other strip the tab is dropped on (client coordinates).
TAB_POINT = (120, 14)
DROP_POINT = (700, 12)
# A point of the strip's highlight (its left border begins where the strip takes tabs) that the drag image, which
# hangs 30 pixels left of the pointer, never covers.
HIGHLIGHT_POINT = (79, 14)


def shows_picture(env, area):
    """Whether the loopback peer's picture is on the screen inside `area` (its background, in a large patch)."""
    screen = frames.screenshot(env)
    if screen is None:
        return False
    left, top, width, height = area
    crop = screen.crop((left, top + 28, left + width, top + height))
    colours = crop.getcolors(1 << 24) or []
    return any(count > 5000 and colour == frames.BACKGROUND for count, colour in colours)


def pixel(env, x, y):
    screen = frames.screenshot(env)
    return None if screen is None else screen.getpixel((x, y))


def xdnd_owner(conn):
    owner = conn.get_selection_owner(conn.intern_atom("XdndSelection"))
    return owner if owner not in (0, None) and getattr(owner, "id", owner) != 0 else None


def xdotool(env, *args):
    return frames.run(env, "xdotool", *[str(a) for a in args])


def main():
    velmora, call_log = sys.argv[1], sys.argv[2]
    home = os.environ.get("VELMORA_TEST_HOME") or tempfile.mkdtemp(prefix="velmora-home-")
    instance = os.environ.get("VELMORA_INSTANCE_DIR") or tempfile.mkdtemp(prefix="velmora-instance-")
    preferences = os.path.join(home, "Library/Preferences/com.quorvel.Velmora")
    os.makedirs(preferences, exist_ok=True)
    with open(os.path.join(preferences, "Velmora_local.toml"), "w", encoding="utf-8") as local:
        local.write('[options]\nenable-open-new-connections-in-tabs = "N"\n')
    server, display = with_xvfb.start_xvfb(("1600x1000x24",))
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home, VELMORA_INSTANCE_DIR=instance,
               PARLANE_LOOPBACK_PICTURE="1", PARLANE_CALL_LOG=call_log)
    for name in ("PARLANE_REQUIRE_PAIRING", "QT_SCALE_FACTOR", "PARLANE_APP_NAME"):
        env.pop(name, None)
    report = {"windows": {}, "phases_s": {}}
    began = time.monotonic()

    def phase(name):
        report["phases_s"][name] = round(time.monotonic() - began, 2)
    wm_log = tempfile.TemporaryFile()
    wm = with_xvfb.start_window_manager(env, 30, wm_log)
    app_log = tempfile.TemporaryFile()
    app = None
    conn = None
    try:
        app = subprocess.Popen([velmora], env=env, stdout=subprocess.DEVNULL, stderr=app_log)
        if not frames.wait_for(lambda: windows_oracle.windows(env).get("Velmora"), 30):
            raise RuntimeError("the main window did not appear")
        ids = {}
        for peer, (x, y, w, h) in PLACES.items():
            report["windows"][peer] = {"handed": subprocess.run([velmora, "--connect", peer], env=env,
                                                                capture_output=True, timeout=30).returncode}
            title = peer + " - Remote Desktop - Velmora"
            wid = frames.wait_for(lambda t=title: windows_oracle.windows(env).get(t), 30)
            if not wid:
                raise RuntimeError("no window " + title + ": " + json.dumps(windows_oracle.windows(env)))
            ids[peer] = wid
            frames.run(env, "wmctrl", "-ir", wid, "-e", "0,%d,%d,%d,%d" % (x, y, w, h))
        for peer, wid in ids.items():
            report["windows"][peer]["picture"] = bool(frames.wait_for(
                lambda i=wid: (lambda c: c is not None and shows_picture(env, c))(x_readings.client_area(env, i)), 40))
        if not all(report["windows"][p]["picture"] for p in PLACES):
            raise RuntimeError("a session window shows no picture")
        phase("pictures")
        # Placed again once the pictures show: a window puts itself back where it was last, after its start.
        areas = {}
        for peer, wid in ids.items():
            x, y, w, h = PLACES[peer]
            frames.run(env, "wmctrl", "-ir", wid, "-e", "0,%d,%d,%d,%d" % (x, y, w, h))
            last = [None]

            def settled(i=wid, w=w, h=h):
                # The same place twice in a row, at the size asked for.
                c = x_readings.client_area(env, i)
                steady = c is not None and c == last[0] and c[2:] == (w, h)
                last[0] = c
                return c if steady else None

            areas[peer] = frames.wait_for(settled, 20) or x_readings.client_area(env, wid)
            report["windows"][peer]["area"] = list(areas[peer])
        if areas["111"][0] + areas["111"][2] > areas["222"][0]:
            raise RuntimeError("the windows overlap: " + json.dumps(areas))
        phase("placed")
        # Read once more as the drag begins: the window manager may have settled a frame since.
        source, target = x_readings.client_area(env, ids["222"]) or areas["222"], x_readings.client_area(env, ids["111"]) or areas["111"]
        report["drag_areas"] = {"source": list(source), "target": list(target)}
        conn = xdisplay.Display(display)
        highlight = (target[0] + HIGHLIGHT_POINT[0], target[1] + HIGHLIGHT_POINT[1])
        before = pixel(env, *highlight)
        start = (source[0] + TAB_POINT[0], source[1] + TAB_POINT[1])
        xdotool(env, "mousemove", start[0], start[1])
        xdotool(env, "mousedown", 1)
        # Past the tab bar's slop: the tab's drag begins, and the window system's drag with it.
        xdotool(env, "mousemove", start[0] + 30, start[1])
        report["drag_started"] = bool(frames.wait_for(lambda: xdnd_owner(conn), 20))
        if not report["drag_started"]:
            xdotool(env, "mouseup", 1)
            raise RuntimeError("no drag began")
        drop = (target[0] + DROP_POINT[0], target[1] + DROP_POINT[1])
        nudges = [0]

        def over_strip():
            # Each look moves the pointer by a pixel first: the drag's position reaches the strip with a move.
            nudges[0] += 1
            xdotool(env, "mousemove", drop[0] + nudges[0] % 2, drop[1])
            return pixel(env, *highlight) != before

        report["highlighted"] = bool(frames.wait_for(over_strip, 20))
        report["moves_until_highlighted"] = nudges[0]
        phase("over_strip")
        xdotool(env, "mouseup", 1)
        if not report["highlighted"] and os.environ.get("VELMORA_ORACLE_SHOT"):
            frames.screenshot(env).save(os.environ["VELMORA_ORACLE_SHOT"])

        ended = time.monotonic()
        report["source_hidden"] = bool(frames.wait_for(lambda: not windows_oracle.viewable(env, ids["222"]), 30))
        report["source_hidden_after_s"] = round(time.monotonic() - ended, 2)
        phase("source_hidden")
        report["target_shown"] = windows_oracle.viewable(env, ids["111"])
        report["target_title"] = frames.run(env, "xdotool", "getwindowname", ids["111"]).stdout.strip()
        report["target_picture_after"] = bool(frames.wait_for(lambda: shows_picture(env, target), 30))

        def logged():
            return x_readings.call_log(call_log)

        # The moved session takes the pointer in its new window: moves over the picture reach it in the core.
        moved = next((e["args"]["sessionId"] for e in logged() if e.get("fn") == "session_add_sync" and
                      e.get("args", {}).get("id") == "222"), None)
        centre = (target[0] + target[2] // 2, target[1] + target[3] // 2)
        steps = [0]

        def pointer_reached():
            steps[0] += 1
            xdotool(env, "mousemove", centre[0] + steps[0] % 7, centre[1])
            return any(e.get("fn") == "session_send_mouse" and e.get("args", {}).get("sessionId") == moved
                       for e in logged()[mark:])

        mark = len(logged())
        report["moved_session_takes_input"] = bool(moved) and bool(frames.wait_for(pointer_reached, 30))
        phase("input")
        wanted = ("session_add_sync", "session_add_existed_sync", "session_start", "session_close")
        report["calls"] = [{"fn": e.get("fn"), "session": e.get("args", {}).get("sessionId"),
                            "id": e.get("args", {}).get("id")} for e in logged() if e.get("fn") in wanted]
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        report["error"] = str(error)
    finally:
        if conn is not None:
            conn.close()
        if app is not None:
            frames.end_app(app, app_log, report)
        if wm.poll() is None:
            wm.terminate()
        try:
            wm.wait(timeout=10)
        except subprocess.TimeoutExpired:
            wm.kill()
            wm.wait()
        server.terminate()
        server.wait()
        print(json.dumps(report))


if __name__ == "__main__":
    main()
