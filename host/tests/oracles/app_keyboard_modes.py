"""Opens a session to the stand-in core's loopback peer in the running app outside the product, picks keyboard modes
and relative mouse mode from the session toolbar's keyboard menu, and reports as JSON what the screen and the core's
call log show: app_keyboard_modes.py VELMORA CALL_LOG

Run under with_atspi.py (an X server, a session bus and the accessibility bus of its own): the toolbar's button and
the menu's items are found as a screen reader finds them (Debian's pyatspi), and clicked where they are on the
screen with xdotool, like the keys pressed and the pointer moved (XTEST). The loopback peer is a Windows peer of
version 1.4.5 here, which offers every keyboard mode and relative mouse mode. Its picture (see
app_remote_frames.py) shows the last key's usage and a cross at its pointer, so each step is read back from the
screen pixel for pixel. Every process here is our own child and is ended by its pid."""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_remote_frames as frames  # noqa: E402
import atspi_probe  # noqa: E402
import pyatspi  # noqa: E402
import x_readings  # noqa: E402

APP_NAME = "Parlane"  # any name but the product's: the app runs as the plain remote-desktop client
KEYBOARD_BUTTON = "Keyboard Settings"


def centre(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x + box.width // 2, box.y + box.height // 2


def click(env, accessible):
    x, y = centre(accessible)
    frames.run(env, "xdotool", "mousemove", str(x), str(y))
    frames.run(env, "xdotool", "click", "1")


def labelled(accessible, name):
    """Whether a screen reader reads `name` for it: its name, or for a button with only an icon its description (the
    tool tip)."""
    try:
        return accessible.name == name or (not accessible.name and accessible.description == name)
    except Exception:  # noqa: BLE001 - a widget that went away while being read
        return False


def shown(root, name, limit=20, role=None):
    """The first showing accessible under `root` read as `name` (and of `role` when given), or None by the deadline."""
    deadline = time.monotonic() + limit
    while True:
        atspi_probe._fresh(root)
        found = [a for a in atspi_probe.walk(root)
                 if labelled(a, name) and atspi_probe.matches(a, role, states=("showing",))]
        if found or time.monotonic() >= deadline:
            return found[0] if found else None
        time.sleep(0.1)


def open_keyboard_menu(env, app):
    """Clicks the toolbar's keyboard button, first showing the toolbar when it has collapsed."""
    button = shown(app, KEYBOARD_BUTTON, limit=3)
    if button is None:
        handle = shown(app, "Show Toolbar", limit=10)
        if handle is None:
            raise RuntimeError("neither the keyboard button nor the toolbar's handle is shown:\n" +
                               atspi_probe.tree(app))
        click(env, handle)
        button = shown(app, KEYBOARD_BUTTON, limit=10)
    if button is None:
        raise RuntimeError("the keyboard button is not shown:\n" + atspi_probe.tree(app))
    click(env, button)


def choose(env, app, items, item, park=None):
    """Opens the keyboard menu and picks `item` with the keyboard: the menu, a pop-up, is not among the windows a
    screen reader lists, so its items are stepped through with the arrow keys in the order `items` names them
    (the order the menu shows them for this peer). With `park` the pointer is moved there (a screen point off the
    menu) while the menu is open, so that it is not over the toolbar once the item is chosen."""
    open_keyboard_menu(env, app)
    frames.wait_for(lambda: menu_window(env), 10)
    if park is not None:
        frames.run(env, "xdotool", "mousemove", str(park[0]), str(park[1]))
    for _ in range(items.index(item) + 1):
        frames.run(env, "xdotool", "key", "Down")
    frames.run(env, "xdotool", "key", "Return")
    # The pointer and keys go to the session's window again once the menu has closed.
    frames.wait_for(lambda: menu_window(env) is None, 10)


def menu_window(env):
    """The menu's window when it is shown: a viewable override-redirect (pop-up) window of the app, else None."""
    tree = frames.run(env, "xwininfo", "-root", "-children").stdout
    for line in tree.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].startswith("0x") and '"Velmora":' in line:
            info = x_readings.xwininfo(env, fields[0])
            if x_readings.viewable(info) and info.get("Override Redirect State") == "yes":
                return fields[0]
    return None


def window_geometry(env, window):
    """The window's place on the screen and its size: [left, top, width, height] (zeros when X gives none)."""
    return list(x_readings.client_area(env, window) or (0, 0, 0, 0))


def call_count(call_log, name):
    return len(x_readings.calls(call_log, name))


def peer_pointer(call_log):
    """Where the loopback peer's pointer is after the mouse messages of the call log: an absolute move puts it
    there, a relative move moves it on (from the picture's centre when no move came before)."""
    pointer = None
    for entry in x_readings.calls(call_log, "session_send_mouse"):
        message = json.loads(entry["args"]["msg"])
        kind = message.get("type", "")
        if kind not in ("", "move", "move_relative") or "x" not in message or "y" not in message:
            continue
        x, y = int(message["x"]), int(message["y"])
        if kind == "move_relative":
            base = pointer or (frames.WIDTH // 2, frames.HEIGHT // 2)
            x, y = base[0] + x, base[1] + y
        pointer = (min(max(x, 0), frames.WIDTH - 1), min(max(y, 0), frames.HEIGHT - 1))
    return pointer


def picture_step(env, call_log, usage):
    """Waits until the compared parts of the screen show the loopback picture for the pointer the peer was sent and
    the key `usage`. The picture's place is read from each screenshot afresh: the view may scroll it by a few
    pixels when the pointer passes its edge on the way to the toolbar."""
    outcome = {}

    def matches():
        screen = frames.screenshot(env)
        origin = frames.picture_origin(screen) if screen is not None else None
        if origin is None:
            return False
        pointer = peer_pointer(call_log)
        count, first = frames.mismatches(screen, origin, frames.loopback_frame(pointer, usage), COMPARED)
        outcome.update(count=count, first=first, pointer=list(pointer) if pointer else None)
        return count == 0

    frames.wait_for(matches, 30)
    return outcome


def mode_step(env, call_log, session, origin, items, item, keys):
    """Chooses `item` from the keyboard menu, reports what the core was told and what the menu shows afterwards, then
    moves the pointer back onto the picture and types `keys` [(xdotool key, usage the picture then shows, or None
    for no check)] into the session's window."""
    report = {"item": item}
    before = call_count(call_log, "session_set_keyboard_mode")
    choose(env, APP["accessible"], items, item)
    told = frames.wait_for(lambda: x_readings.calls(call_log, "session_set_keyboard_mode")[before:] or None, 20) or []
    report["set"] = [entry["args"].get("value") for entry in told]
    frames.run(env, "xdotool", "mousemove", str(origin[0] + POINTER[0]), str(origin[1] + POINTER[1]))
    frames.run(env, "xdotool", "windowfocus", "--sync", session)
    report["steps"] = []
    for key, usage in keys:
        frames.run(env, "xdotool", "key", key)
        if usage is not None:
            report["steps"].append(dict(name="key " + key, **picture_step(env, call_log, usage)))
    return report


POINTER = (400, 300)
APP = {}
# Outside the product the toolbar has a handle below it, at the top centre, and the connection notice sits at the
# bottom left: the parts of the picture compared leave both out ((left, top, right, bottom) in picture pixels).
COMPARED = [(0, 8, 400, 560), (0, 72, frames.WIDTH, 560)]
# The keyboard menu for this peer (Windows 1.4.5, no map mode) outside the product, with each input source: the
# modes the peer offers (with the second source only the first of map and legacy), the sources, view-only and
# cursor items, the toggles, the trackpad speed.
AFTER_MODES = ["Input source 1", "Input source 2", "View Mode", "Show my cursor", "Swap control-command key",
               "Relative mouse mode", "Reverse mouse wheel", "Swap the left and right mouse buttons", "Trackpad speed"]
MENU_SOURCE1 = ["Legacy mode", "Translate mode beta"] + AFTER_MODES
MENU_SOURCE2 = ["Legacy mode"] + AFTER_MODES


def relative_steps(env, call_log, session, origin, items):
    """Switches relative mouse mode on from the menu, moves the mouse by XTEST relative motion, clicks, and leaves
    the mode with Super+G (the Command key here)."""
    report = {}
    before = call_count(call_log, "session_send_mouse")
    # The pointer waits on the picture, left of the menu, while the item is chosen: captured there, it stays there.
    choose(env, APP["accessible"], items, "Relative mouse mode", park=(origin[0] + POINTER[0], origin[1] + POINTER[1]))

    def messages(since=before):
        return [json.loads(entry["args"]["msg"]) for entry in x_readings.calls(call_log, "session_send_mouse")[since:]]

    def marker_seen():
        return any(m.get("relative_mouse_mode") == "1" for m in messages())

    report["enabled"] = bool(frames.wait_for(marker_seen, 20))
    if not report["enabled"]:
        report["messages"] = messages()
        return report
    location_before = frames.run(env, "xdotool", "getmouselocation").stdout.split()[:2]
    for dx, dy in ((30, 0), (0, 200), (-10, 150)):
        frames.run(env, "xdotool", "mousemove_relative", "--", str(dx), str(dy))
    wanted = (20, 350)  # the three moves' sum

    def summed():
        moves = [m for m in messages() if m.get("type") == "move_relative" and "relative_mouse_mode" not in m]
        total = (sum(int(m["x"]) for m in moves), sum(int(m["y"]) for m in moves))
        return total if total == wanted else None

    total = frames.wait_for(summed, 20)
    report["relative_total"] = list(total) if total else None
    report["relative_moves"] = [m for m in messages() if m.get("type") == "move_relative"]
    report["location_before"] = location_before
    report["location_after"] = frames.run(env, "xdotool", "getmouselocation").stdout.split()[:2]
    report["picture"] = picture_step(env, call_log, APP.get("usage", 0))
    # A click while captured goes to the peer as a button, and first puts the pointer at the centre of the view: the
    # core is asked to place it (its call log has the point) and the X server has it there.
    frames.run(env, "xdotool", "click", "1")

    def clicked():
        kinds = [(m.get("type"), m.get("buttons")) for m in messages()]
        return ("down", "left") in kinds and ("up", "left") in kinds

    report["clicked"] = bool(frames.wait_for(clicked, 20))
    placed = x_readings.calls(call_log, "main_set_cursor_position")
    report["placed_at"] = [placed[-1]["args"].get("x"), placed[-1]["args"].get("y")] if placed else None
    report["location_clicked"] = frames.run(env, "xdotool", "getmouselocation").stdout.split()[:2]
    report["session_geometry"] = window_geometry(env, session)
    # Super+G leaves the mode; the G press stays here, its release and Super's press and release go on.
    keys_before = call_count(call_log, "session_handle_ui_key_event")
    frames.run(env, "xdotool", "windowfocus", "--sync", session)
    frames.run(env, "xdotool", "key", "super+g")
    report["disabled"] = bool(frames.wait_for(
        lambda: any(m.get("relative_mouse_mode") == "0" for m in messages()), 20))

    def exit_keys():
        keys = x_readings.calls(call_log, "session_handle_ui_key_event")[keys_before:]
        released = any(entry["args"].get("usbHid") == 0xE3 and not entry["args"].get("downOrUp") for entry in keys)
        return keys if released else None

    report["exit_keys"] = [entry.get("args") for entry in frames.wait_for(exit_keys, 20) or []]
    return report


def main():
    velmora, call_log = sys.argv[1], sys.argv[2]
    home = os.environ.get("VELMORA_TEST_HOME") or tempfile.mkdtemp(prefix="velmora-home-")
    instance = os.environ.get("VELMORA_INSTANCE_DIR") or tempfile.mkdtemp(prefix="velmora-instance-")
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", HOME=home, VELMORA_INSTANCE_DIR=instance,
               PARLANE_LOOPBACK_PICTURE="1", PARLANE_CALL_LOG=call_log, PARLANE_APP_NAME=APP_NAME,
               PARLANE_LOOPBACK_PLATFORM="Windows", PARLANE_LOOPBACK_VERSION="1.4.5",
               PARLANE_KEYBOARD_MODES="legacy,translate")
    env.pop("PARLANE_REQUIRE_PAIRING", None)
    env.pop("QT_SCALE_FACTOR", None)
    report = {"session_window": False}
    log = tempfile.TemporaryFile()
    app = subprocess.Popen([velmora], env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        if not frames.wait_for(lambda: frames.window_id(env, APP_NAME), 30):
            raise RuntimeError("the main window did not appear")
        report["second_start"] = subprocess.run([velmora, "--connect", "111"], env=env, capture_output=True,
                                                timeout=30).returncode
        session = frames.wait_for(lambda: frames.window_id(env, "111 - Remote Desktop - " + APP_NAME), 30)
        report["session_window"] = bool(session)
        if not session:
            return
        origin = frames.wait_for(lambda: frames.picture_origin(frames.screenshot(env)), 30)
        report["origin"] = list(origin) if origin else None
        if not origin:
            # What the screen showed instead: the session window's place and the commonest colours of the screen.
            report["session_geometry"] = window_geometry(env, session)
            screen = frames.screenshot(env)
            if screen is not None:
                report["colours"] = sorted(screen.getcolors(1 << 24), reverse=True)[:6]
                if os.environ.get("VELMORA_ORACLE_SHOT"):
                    screen.save(os.environ["VELMORA_ORACLE_SHOT"])
            return
        accessible = atspi_probe.application(app.pid, time.monotonic() + 20)
        if accessible is None:
            raise RuntimeError("the app is not on the accessibility bus")
        APP["accessible"] = accessible
        # With the first input source the keyboard is the core's own to read: the view passes no key on, in any mode.
        report["legacy"] = mode_step(env, call_log, session, origin, MENU_SOURCE1, "Legacy mode", [("c", None)])
        report["translate"] = mode_step(env, call_log, session, origin, MENU_SOURCE1, "Translate mode beta", [("b", None), ("F2", None)])
        # The second input source is the view's keys: the app sets the first mode of map and legacy the peer offers
        # (this peer offers no map mode), and keys reach the peer.
        before = call_count(call_log, "session_set_keyboard_mode")
        report["source2"] = mode_step(env, call_log, session, origin, MENU_SOURCE1, "Input source 2", [("c", 6), ("KP_1", 89)])
        report["source2"]["set"] = [entry["args"].get("value") for entry in
                                    x_readings.calls(call_log, "session_set_keyboard_mode")[before:]]
        report["keys"] = [entry.get("args") for entry in x_readings.calls(call_log, "session_handle_ui_key_event")]
        APP["usage"] = 89
        report["relative"] = relative_steps(env, call_log, session, origin, MENU_SOURCE2)
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        report["error"] = str(error)
    finally:
        frames.end_app(app, log, report)
        print(json.dumps(report))


if __name__ == "__main__":
    main()
