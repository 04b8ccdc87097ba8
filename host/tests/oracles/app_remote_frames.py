"""Opens a session to the stand-in core's loopback peer in the running app, under a virtual X server of its own, and
reports as JSON what the screen and the core's call log show: app_remote_frames.py VELMORA CALL_LOG

The loopback peer draws a 1280 x 720 picture (a grid every 80 pixels, a cross where the last pointer position it
received lies, the last key's usage in digits at the top left). The session window shows it at its original size;
ImageMagick's import reads the window back and PIL compares it, pixel for pixel, with that picture as this script
draws it from that description. xdotool moves the X pointer and presses keys (XTEST), so the input goes the
whole way: X server, the app's window, the session's input, the core, the next frame, the screen. Every process
here is our own child and is ended by its pid."""
import json
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import with_xvfb  # noqa: E402
import x_readings  # noqa: E402

WIDTH, HEIGHT = 1280, 720
BACKGROUND = (0x20, 0x30, 0x40)
GRID = (0x50, 0x60, 0x70)
# Three columns by five rows per digit, top row first, the high bit the left column; six screen pixels per dot.
DIGITS = [[7, 5, 5, 5, 7], [2, 6, 2, 2, 7], [7, 1, 7, 4, 7], [7, 1, 7, 1, 7], [5, 5, 7, 1, 1],
          [7, 4, 7, 1, 7], [7, 4, 7, 5, 7], [7, 1, 1, 1, 1], [7, 5, 7, 5, 7], [7, 5, 7, 1, 7]]
DOT = 6
# Parts of the picture no overlay of the session window covers (the toolbar sits at the top centre, the
# connection notice at the bottom left, and the window may show the picture from a few rows in): (left, top, right,
# bottom) in picture pixels.
COMPARED = [(0, 8, 400, 560), (0, 48, WIDTH, 560)]


def loopback_frame(pointer, key):
    """The loopback peer's picture for the last pointer position and key usage it received (RGB)."""
    image = Image.new("RGB", (WIDTH, HEIGHT), BACKGROUND)
    draw = ImageDraw.Draw(image)
    for x in range(0, WIDTH, 80):
        draw.line([(x, 0), (x, HEIGHT - 1)], fill=GRID)
    for y in range(0, HEIGHT, 80):
        draw.line([(0, y), (WIDTH - 1, y)], fill=GRID)
    if pointer is not None:
        px, py = pointer
        white = (0xff, 0xff, 0xff)
        draw.line([(px - 12, py), (px - 4, py)], fill=white)
        draw.line([(px + 4, py), (px + 12, py)], fill=white)
        draw.line([(px, py - 12), (px, py - 4)], fill=white)
        draw.line([(px, py + 4), (px, py + 12)], fill=white)
        draw.rectangle([px - 2, py - 2, px + 2, py + 2], fill=(0xff, 0x00, 0x00))
    if key > 0:
        for i, digit in enumerate(str(key)):
            left = 16 + i * 4 * DOT
            for row, bits in enumerate(DIGITS[int(digit)]):
                for col in range(3):
                    if bits >> (2 - col) & 1:
                        x, y = left + col * DOT, 16 + row * DOT
                        draw.rectangle([x, y, x + DOT - 1, y + DOT - 1], fill=(0xff, 0xe0, 0x00))
    return image


def run(env, *argv):
    return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=30)


def window_id(env, title):
    found = x_readings.viewable_windows(env, title)
    return found[0] if found else None


def screenshot(env):
    with tempfile.NamedTemporaryFile(suffix=".png") as shot:
        if run(env, "import", "-window", "root", shot.name).returncode != 0:
            return None
        return Image.open(shot.name).convert("RGB")


def picture_origin(screen):
    """The screen position of the picture's top-left pixel, from the grid: the first of its lines seen along a row
    and a column, stepped back by whole cells to the picture's first visible pixel (the window may show the
    picture from a few rows in, when it is a little taller than the window's canvas)."""
    pixels = screen.load()
    w, h = screen.size
    colours = (BACKGROUND, GRID)

    def start(values):
        visible = next((i for i, c in enumerate(values) if c in colours), None)
        line = next((i for i in range(len(values) - 1) if values[i] == GRID and values[i + 1] == BACKGROUND), None)
        if visible is None or line is None or line < visible:
            return None
        return line - 80 * ((line - visible + 79) // 80)

    row = h // 2 + 37
    x0 = start([pixels[x, row] for x in range(w)])
    if x0 is None:
        return None
    # Down a column of the picture's left part, which the toolbar at the top centre leaves free.
    col = max(x0, 0) + 37
    y0 = start([pixels[col, y] for y in range(h)])
    if y0 is None:
        return None
    return x0, y0


def mismatches(screen, origin, expected, parts=None):
    """Pixels of the compared parts (`parts`, else COMPARED) that differ from `expected`, and the first few of
    them."""
    ox, oy = origin
    shown = screen.crop((ox, oy, ox + WIDTH, oy + HEIGHT))
    a, b = shown.load(), expected.load()
    count, first = 0, []
    seen = set()
    for left, top, right, bottom in parts or COMPARED:
        for y in range(top, bottom):
            for x in range(left, right):
                if (x, y) in seen:
                    continue
                seen.add((x, y))
                if a[x, y] != b[x, y]:
                    count += 1
                    if len(first) < 5:
                        first.append({"at": [x, y], "shown": list(a[x, y]), "sent": list(b[x, y])})
    return count, first


def wait_for(predicate, limit):
    """Polls `predicate` until it gives a true value or `limit` seconds passed (generous: the machine may be busy)."""
    deadline = time.time() + limit
    value = None
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return value


def end_app(app, log, report):
    """Ends the app (asked first, killed after 15 s) and puts its exit status and its log's last lines in the report."""
    if app.poll() is None:
        app.terminate()
    try:
        app.wait(timeout=15)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()
    report["exit"] = app.returncode
    log.seek(0)
    report["log_tail"] = log.read().decode(errors="replace").splitlines()[-15:]


def main():
    velmora, call_log = sys.argv[1], sys.argv[2]
    # The caller's folders when it gives them (a test keeps the app's files in its own folder).
    home = os.environ.get("VELMORA_TEST_HOME") or tempfile.mkdtemp(prefix="velmora-home-")
    instance = os.environ.get("VELMORA_INSTANCE_DIR") or tempfile.mkdtemp(prefix="velmora-instance-")
    server, display = with_xvfb.start_xvfb(("1600x1000x24",))
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home, VELMORA_INSTANCE_DIR=instance,
               PARLANE_LOOPBACK_PICTURE="1", PARLANE_CALL_LOG=call_log)
    env.pop("PARLANE_REQUIRE_PAIRING", None)
    env.pop("QT_SCALE_FACTOR", None)
    report = {"session_window": False}
    log = tempfile.TemporaryFile()
    app = subprocess.Popen([velmora], env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        if not wait_for(lambda: window_id(env, "Velmora"), 30):
            raise RuntimeError("the main window did not appear")
        # A second start hands its connect form to the running app, as a user's second start does.
        report["second_start"] = subprocess.run([velmora, "--connect", "111"], env=env, capture_output=True,
                                                timeout=30).returncode
        session = wait_for(lambda: window_id(env, "111 - Remote Desktop - Velmora"), 30)
        report["session_window"] = bool(session)
        if not session:
            return
        # The pointer is moved onto the picture first: until then the peer may have seen it anywhere.
        origin = wait_for(lambda: picture_origin(screenshot(env)), 30)
        report["origin"] = list(origin) if origin else None
        if not origin:
            # What the screen showed instead: the session window's place and the commonest colours of the screen.
            report["session_geometry"] = run(env, "xwininfo", "-id", session).stdout.split("\n")[3:9]
            screen = screenshot(env)
            if screen is not None:
                report["colours"] = sorted(screen.getcolors(1 << 24), reverse=True)[:6]
                if os.environ.get("VELMORA_ORACLE_SHOT"):
                    screen.save(os.environ["VELMORA_ORACLE_SHOT"])
            return
        ox, oy = origin
        pointer = (400, 300)
        run(env, "xdotool", "mousemove", str(ox + pointer[0]), str(oy + pointer[1]))
        # Keys go to the focused window (no window manager gives it focus here).
        run(env, "xdotool", "windowfocus", "--sync", session)
        steps = [("pointer", None, 0), ("key a", "a", 4), ("key F1", "F1", 58), ("key KP_Enter", "KP_Enter", 88)]
        report["steps"] = []
        for name, key, usage in steps:
            if key is not None:
                run(env, "xdotool", "key", key)
            expected = loopback_frame(pointer, usage)
            outcome = {}

            def matches():
                screen = screenshot(env)
                if screen is None:
                    return False
                count, first = mismatches(screen, origin, expected)
                outcome.update(count=count, first=first)
                return count == 0

            wait_for(matches, 30)
            report["steps"].append(dict(name=name, **outcome))
        report["moves"] = [entry.get("args") for entry in x_readings.calls(call_log, "session_send_mouse")][-3:]
        report["keys"] = [entry.get("args") for entry in x_readings.calls(call_log, "session_handle_ui_key_event")]
        report["keyboard_modes"] = [entry["args"].get("value") for entry in x_readings.calls(call_log, "session_set_keyboard_mode")]
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        report["error"] = str(error)
    finally:
        end_app(app, log, report)
        server.terminate()
        server.wait()
        print(json.dumps(report))


if __name__ == "__main__":
    main()
