"""Drives the connection manager (`Velmora --cm`) as a person does, against the stand-in core, and checks what the
window asked of the core in the core's call log: cm_flows.py VELMORA

Run under host/tests/oracles/with_atspi.py on a 1280 x 720 screen. Each flow starts the app anew (a home, an
instance folder, a call log and a command pipe of its own) beside Debian's openbox. Widgets are found as a screen
reader finds them, through AT-SPI (Debian's pyatspi: accessible name, role, states and screen extents); xdotool moves
the pointer to them, clicks and types; xwininfo reads the window's place and size. The remote side is played through
the stand-in's command pipe (PARLANE_TEST_COMMANDS). Every wait is on a condition with its own deadline, never a
pause. Prints each failed check and "N passed, N failed"; exits 1 on any failure. Every process here is our own child,
ended by its pid."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../../host/tests/oracles"))
import atspi_probe  # noqa: E402
import pyatspi  # noqa: E402
import with_xvfb  # noqa: E402
import x_readings  # noqa: E402
from gi.repository import GLib  # noqa: E402

SCREEN = (1280, 720)
LOADED = 40.0  # how long one step (a start, a window shown, a call made) may take on a loaded machine


class Failed(Exception):
    pass


def wait_for(predicate, limit=LOADED):
    """Asks `predicate` until it gives a true value (returned) or `limit` seconds have passed (None)."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(0.05)


def x(env, *argv):
    return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=LOADED)


class Manager:
    """One start of `Velmora --cm` with the given clients connected."""

    def __init__(self, velmora, display_env, clients, app_name="Parlane"):
        self.work = tempfile.mkdtemp(prefix="velmora-cm-flows-")
        for sub in ("home", "instance", "runtime"):
            os.makedirs(os.path.join(self.work, sub))
        os.chmod(os.path.join(self.work, "runtime"), 0o700)
        self.calls_path = os.path.join(self.work, "calls.jsonl")
        self.pipe_path = os.path.join(self.work, "commands")
        os.mkfifo(self.pipe_path)
        self.env = dict(display_env, HOME=os.path.join(self.work, "home"), QT_QPA_PLATFORM="xcb",
                        VELMORA_INSTANCE_DIR=os.path.join(self.work, "instance"), PARLANE_APP_NAME=app_name,
                        PARLANE_CALL_LOG=self.calls_path, PARLANE_TEST_COMMANDS=self.pipe_path,
                        PARLANE_CM_CLIENTS=json.dumps(clients))
        self.log = open(os.path.join(self.work, "stderr"), "w")
        # The pointer starts away from where the window will be: a pointer over the tab strip would hold off the
        # manager's own minimising (see restore_after_auto_minimise).
        x(self.env, "xdotool", "mousemove", "--sync", "0", str(SCREEN[1] - 1))
        self.process = subprocess.Popen([velmora, "--cm"], env=self.env, stdout=subprocess.DEVNULL, stderr=self.log)
        self.app = atspi_probe.application(self.process.pid, time.monotonic() + LOADED)
        if self.app is None:
            raise Failed("the manager did not appear on the accessibility bus: " + self.tail())
        self.commands = open(self.pipe_path, "w")
        self.sent = 0

    def tail(self):
        self.log.flush()
        with open(os.path.join(self.work, "stderr"), errors="replace") as f:
            return f.read()[-1500:]

    # The core's side.
    def calls(self, fn=None):
        entries = x_readings.call_log(self.calls_path)
        return entries if fn is None else [e for e in entries if e["fn"] == fn]

    def command(self, command):
        """One backdoor command through the pipe, waited for until the core has done it."""
        answer = self.answer_to(command)
        if answer is None or not answer["ok"]:
            raise Failed("the stand-in did not do %s: %r" % (json.dumps(command), answer))

    def answer_to(self, command):
        """The stand-in's answer to one command ({"seq", "ok"}), or None when it gives none in time."""
        self.commands.write(json.dumps(command) + "\n")
        self.commands.flush()
        self.sent += 1
        answers = self.pipe_path + ".answers"

        def answered():
            try:
                with open(answers) as f:
                    lines = [json.loads(line) for line in f if line.strip()]
            except OSError:
                return None
            return lines[self.sent - 1] if len(lines) >= self.sent else None
        return wait_for(answered)

    # What a screen reader sees.
    def find(self, name, role=None, states=("showing",), limit=LOADED):
        found = atspi_probe.find(self.app, time.monotonic() + limit, role=role, name=name, states=states)
        return found[0] if found else None

    def need(self, name, role=None, states=("showing",)):
        found = self.find(name, role, states)
        if found is None:
            raise Failed("no showing %s %r; the tree read:\n%s" % (role or "accessible", name, atspi_probe.tree(self.app)))
        return found

    def topmost(self, name, role=None):
        """The showing accessible of that name highest on the screen (a tab's label above the card's)."""
        self.need(name, role)
        found = atspi_probe.find(self.app, time.monotonic(), role=role, name=name, states=("showing",))
        return min(found, key=lambda a: a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y)

    def gone(self, name, role=None):
        return wait_for(lambda: not atspi_probe.find(self.app, time.monotonic(), role=role, name=name,
                                                     states=("showing",)))

    def click(self, accessible):
        box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if box.width <= 0 or box.height <= 0:
            raise Failed("%r has no extents to click" % accessible.name)
        self.click_at((box.x, box.y, box.width, box.height))

    def click_at(self, box):
        cx, cy = box[0] + box[2] // 2, box[1] + box[3] // 2
        # xdotool's --sync waits for the pointer to move: a pointer already there would wait out its own limit.
        here = x(self.env, "xdotool", "getmouselocation", "--shell").stdout
        if "X=%d\n" % cx not in here or "Y=%d\n" % cy not in here:
            x(self.env, "xdotool", "mousemove", "--sync", str(cx), str(cy))
        x(self.env, "xdotool", "click", "1")

    def popup_after(self, action, limit=LOADED):
        """The items (name, role, screen extents) of the first popup menu of this app shown after `action` runs,
        read as the event that shows it arrives; [] when none shows by the deadline."""
        found = []

        def on_showing(event):
            try:
                source = event.source
                if event.detail1 != 1 or source.getRoleName() != "popup menu" or \
                        source.get_process_id() != self.process.pid:
                    return
                for item in source:
                    box = item.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    found.append({"name": item.name, "role": item.getRoleName(),
                                  "extents": (box.x, box.y, box.width, box.height)})
            except Exception:  # noqa: BLE001 - a menu that closed while being read
                return
            pyatspi.Registry.stop()

        timer = {}

        def give_up():
            timer.clear()
            pyatspi.Registry.stop()
            return False
        pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
        GLib.idle_add(lambda: action() and False)
        timer["id"] = GLib.timeout_add(int(limit * 1000), give_up)
        try:
            pyatspi.Registry.start()
        finally:
            if timer:
                GLib.source_remove(timer["id"])
            pyatspi.Registry.deregisterEventListener(on_showing, "object:state-changed:showing")
        return found

    # What X sees.
    def windows_of_the_manager(self):
        """The ids of the manager's windows as the window manager lists them (shown or minimised)."""
        found = []
        for line in x(self.env, "wmctrl", "-l", "-p").stdout.splitlines():
            parts = line.split(None, 4)
            if len(parts) >= 3 and parts[2] == str(self.process.pid):
                found.append(parts[0])
        return found

    def wm_state(self, window_id):
        """The window manager's word on the window (WM_STATE, _NET_WM_STATE) and the X input focus, for messages."""
        props = x(self.env, "xprop", "-id", window_id, "WM_STATE", "_NET_WM_STATE").stdout
        focus = x(self.env, "xdotool", "getwindowfocus").stdout.strip()
        return "%s; X focus on %s" % (" ".join(props.split()), focus and hex(int(focus)))

    def iconic_window(self):
        """The manager's window once the window manager has iconified it, or None. Its id is read then, not
        before: the toolkit trades a window's X window for a new one when its layer changes, so an id read while
        the window is still being set up can name a window that is gone."""
        for window_id in self.windows_of_the_manager():
            if "window state: Iconic" in x(self.env, "xprop", "-id", window_id, "WM_STATE").stdout:
                return window_id
        return None

    def mapped(self, window_id):
        return x_readings.viewable(x_readings.xwininfo(self.env, window_id))

    def restore_after_auto_minimise(self):
        """A connected client's tab makes the manager minimise itself 3 s later (its window gets out of the way);
        the flow waits for the window manager to have iconified it, then brings the window back as a person
        would, through the window manager (one request, as one click on the task bar), and waits until it is
        active again: shown, and its widgets taking the keyboard. Nothing of the flow then races the minimising."""
        window_id = wait_for(self.iconic_window)
        if window_id is None:
            raise Failed("the manager did not minimise itself after the connected client's tab: its windows %s" % (
                ", ".join("%s (%s)" % (w, self.wm_state(w)) for w in self.windows_of_the_manager()) or "none"))
        frame = self.need(None, "frame", ())
        x(self.env, "wmctrl", "-i", "-a", window_id)

        def where():
            # Where X has the window and where the program has it (the screen reader's extents, the clicks' aim).
            box = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return x_readings.client_area(self.env, window_id), (box.x, box.y, box.width, box.height)

        def back():
            # The two places agree once the window manager has put the window back: it animates the restore,
            # moving the frame in from where the iconify took it, and a click aimed at a button during that lands
            # beside the window.
            in_x, in_program = where()
            return self.mapped(window_id) and frame.getState().contains(pyatspi.STATE_ACTIVE) and in_x == in_program
        if not wait_for(back):
            in_x, in_program = where()
            raise Failed("the manager's window did not come back active where the program has it (viewable: %s; "
                         "X has it at %s, the program at %s; %s; its frame's states: %s)" % (
                             self.mapped(window_id), in_x, in_program, self.wm_state(window_id),
                             " ".join(atspi_probe.describe(frame)["states"])))

    def window(self):
        """The manager's shown top-level window: its client area and its frame (decorations included)."""
        def shown():
            for line in x(self.env, "wmctrl", "-l", "-p").stdout.splitlines():
                parts = line.split(None, 4)
                if len(parts) >= 3 and parts[2] == str(self.process.pid):
                    info = x_readings.xwininfo(self.env, parts[0])
                    if x_readings.viewable(info):
                        return info
            return None
        info = wait_for(shown)
        if info is None:
            raise Failed("the manager shows no window")
        ax, ay, rx, ry, width, height = (x_readings.number(info, key) for key in (
            "Absolute upper-left X", "Absolute upper-left Y", "Relative upper-left X", "Relative upper-left Y",
            "Width", "Height"))
        return {"left": ax, "top": ay, "width": width, "height": height, "frame_left": ax - rx, "frame_top": ay - ry}

    def settled_window(self, want):
        """The window once it has the size `want` gives true for (it is placed and sized after being shown)."""
        found = wait_for(lambda: (lambda w: w if want(w) else None)(self.window()))
        return found or self.window()

    def stop(self):
        try:
            self.commands.close()
        except (OSError, AttributeError):
            pass
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=LOADED)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def __call__(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED: " + what, flush=True)
        return ok


def args_of(entry):
    return entry["args"]


def at_top_right(w):
    # The frame's corner (title bar included) at the screen's; the window is placed again once the window manager
    # has framed it, so the place is waited for.
    return w["frame_top"] == 0 and abs(w["left"] + w["width"] - SCREEN[0]) <= 2


def flow_accept_through_the_click_guard(m, check):
    frame = m.settled_window(lambda w: w["width"] == 300 and w["height"] == 490 and at_top_right(w))
    check(frame["width"] == 300 and frame["height"] == 490, "the window is 300 x 490: %r" % frame)
    check(at_top_right(frame), "the window lies at the screen's top right: %r" % frame)

    # The remote side keeps moving its pointer while the local user clicks: its last input, as the core reports it
    # when the guard asks, is newer than the click, so the click is dropped. The answer is scripted, not taken from
    # the stand-in's clock at a command: on a loaded machine the click can reach the window more than the guard's
    # window after any such command, and the guard then rightly takes it as the local user's.
    accept = m.need("Accept", "push button")
    checks_before = len(m.calls("cm_get_click_time"))
    remote_moves_later_ms = (time.time() + 3600.0) * 1000.0
    m.command({"script": ["cm_get_click_time", {"result": remote_moves_later_ms, "times": 1}]})
    m.click(accept)
    check(wait_for(lambda: len(m.calls("cm_get_click_time")) > checks_before) is not None,
          "the click asked the core for the remote side's time")
    check(m.find("Accept", "push button", limit=0) is not None, "after a dropped click the request still waits")

    # Long after the remote side's last input: one answer.
    m.command({"script": ["cm_get_click_time", {"result": 1.0, "times": 1}]})
    seq_second = len(m.calls())
    m.click(m.need("Accept", "push button"))
    check(m.find("Disconnect", "push button") is not None, "an accepted client shows its connected card")
    logins = m.calls("cm_login_res")
    check([args_of(e) for e in logins] == [{"connId": 7, "res": True}],
          "exactly one cm_login_res(7, true): %r" % logins)
    check(all(e["seq"] > seq_second for e in logins), "the answer came from the second click")


def flow_permission_and_chat(m, check):
    m.restore_after_auto_minimise()
    # Two clients: the user works on ada's tab (the tab strip's label, the highest "ada" on screen).
    m.need("bob", "label")
    m.click(m.topmost("ada", "label"))
    m.need("(111)", "label")
    tile = m.need("Enable keyboard/mouse: ON", "check box", ("showing", "checked"))
    m.click(tile)
    off = m.find("Enable keyboard/mouse: OFF", "check box")
    check(off is not None and not off.getState().contains(pyatspi.STATE_CHECKED),
          "the keyboard tile reads off and unchecked after the click")
    switched = [args_of(e) for e in m.calls("cm_switch_permission")]
    check(switched == [{"connId": 1, "name": "keyboard", "enabled": False}], "cm_switch_permission: %r" % switched)

    m.click(m.need("Chat", "push button"))
    frame = m.settled_window(lambda w: w["width"] == 700 and at_top_right(w))
    check(frame["width"] == 700 and frame["height"] == 490, "the side page widens the window to 700: %r" % frame)
    check(at_top_right(frame), "the wide window stays at the top right: %r" % frame)
    field = m.need("chat input", "text")
    m.click(field)
    wait_for(lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
    x(m.env, "xdotool", "type", "--delay", "20", "  hi there  ")
    x(m.env, "xdotool", "key", "Return")
    sent = wait_for(lambda: m.calls("cm_send_chat"))
    check([args_of(e) for e in sent or []] == [{"connId": 1, "msg": "hi there"}], "the trimmed cm_send_chat: %r" % sent)
    check(wait_for(lambda: (atspi_probe.text_of(field) or "") == "") is not None, "the input is empty once sent")

    # The other client writes while the user types here (the window active, the input focused): its tab shows one
    # unread message.
    m.click(field)
    frame_of = m.need(None, "frame")  # the manager's window (titled by the selected client's id)

    def typing_here():
        return field.getState().contains(pyatspi.STATE_FOCUSED) and frame_of.getState().contains(pyatspi.STATE_ACTIVE)
    typing = wait_for(typing_here)
    check(typing is not None, "the chat input has the keyboard in the active window: input %r, window %r" % (
        atspi_probe.describe(field)["states"], atspi_probe.describe(frame_of)["states"]))
    m.command({"cm": {"chat": {"id": 2, "text": "ping"}}})
    check(m.find("1", "label") is not None,
          "the tab of the client that wrote shows the unread badge; the tree read:\n" + atspi_probe.tree(m.app))


def flow_voice_calls(m, check):
    m.restore_after_auto_minimise()
    # The pipe answers each command in order, a refused one too, and goes on reading.
    refused = [m.answer_to(c) for c in ({"cm": {"voice_request": 999}}, {"no such": 1}, {"script": ["no_such_fn", {}]})]
    check([a and a["ok"] for a in refused] == [False, False, False], "unknown clients and commands are refused: %r" % refused)
    m.command({"script": ["main_get_sound_inputs", {"result": ["Desk microphone", "USB headset"]}]})
    m.command({"cm": {"voice_request": 5}})
    m.click(m.need("Dismiss", "push button"))
    check(m.gone("Dismiss", "push button") is not None, "a dismissed call leaves the card")
    answers = [args_of(e) for e in m.calls("cm_handle_incoming_voice_call")]
    check(answers == [{"id": 5, "accept": False}], "dismiss answers false: %r" % answers)

    m.command({"cm": {"voice_request": 5}})
    m.click(m.need("Accept", "push button"))
    stop = m.find("Stop voice call", "push button")
    check(stop is not None, "an accepted call shows its stop button")
    answers = [args_of(e) for e in m.calls("cm_handle_incoming_voice_call")]
    check(answers[1:] == [{"id": 5, "accept": True}], "accept answers true: %r" % answers)

    # A popup menu is no child of the application for AT-SPI: it is read from the event that shows it.
    menu = m.popup_after(lambda: m.click(m.need("Audio input", "push button")))
    check([item["name"] for item in menu] == ["Desk microphone", "USB headset"],
          "the microphone menu lists the stand-in's devices: %r" % menu)
    if len(menu) == 2:
        m.click_at(menu[1]["extents"])
        chosen = wait_for(lambda: m.calls("set_voice_call_input_device"))
        check([args_of(e) for e in chosen or []] == [{"isCm": True, "device": "USB headset"}],
              "the chosen microphone is stored for the manager's calls: %r" % chosen)

    m.click(m.need("Stop voice call", "push button"))
    check(m.gone("Stop voice call", "push button") is not None, "an ended call leaves the card")
    check([args_of(e) for e in m.calls("cm_close_voice_call")] == [{"id": 5}], "cm_close_voice_call(5)")


def flow_close_ends_the_process(m, check):
    m.restore_after_auto_minimise()
    m.click(m.need("Close", "push button"))
    status = wait_for(lambda: m.process.poll() is not None)
    check(status is not None and m.process.returncode == 0,
          "Close on the last ended connection ends the process with status 0 (got %r)" % m.process.poll())
    removed = [args_of(e) for e in m.calls("cm_remove_disconnected_connection")]
    check(removed == [{"connId": 3}], "cm_remove_disconnected_connection(3): %r" % removed)


def flow_product_card_fits(m, check):
    m.restore_after_auto_minimise()
    frame = m.settled_window(lambda w: w["height"] != 490 and at_top_right(w))
    check(frame["width"] == 300, "the product card keeps the 300 width: %r" % frame)
    check(frame["frame_top"] >= 0 and frame["top"] + frame["height"] <= SCREEN[1] and
          frame["left"] + frame["width"] <= SCREEN[0] + 2, "the product card fits the 1280 x 720 screen: %r" % frame)
    last = m.need("Disconnect", "push button")
    box = last.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    check(box.y >= frame["top"] and box.y + box.height <= frame["top"] + frame["height"],
          "the card's last button lies inside the window: %r in %r" % ((box.y, box.height), frame))


FLOWS = [
    ("accept through the click guard", flow_accept_through_the_click_guard, [{"id": 7, "name": "ada", "peer_id": "777"}],
     "Parlane"),
    ("permission and chat", flow_permission_and_chat,
     [{"id": 1, "name": "ada", "peer_id": "111", "authorized": True, "keyboard": True},
      {"id": 2, "name": "bob", "peer_id": "222", "authorized": True}], "Parlane"),
    ("voice calls", flow_voice_calls, [{"id": 5, "name": "eve", "peer_id": "555", "authorized": True}], "Parlane"),
    ("close ends the process", flow_close_ends_the_process,
     [{"id": 3, "name": "cy", "peer_id": "333", "authorized": True, "disconnected": True}], "Parlane"),
    ("product card fits", flow_product_card_fits,
     [{"id": 4, "name": "", "peer_id": "444", "authorized": True, "keyboard": True, "incoming_voice_call": True}],
     "Velmora"),
]


def main():
    velmora = sys.argv[1]
    only = sys.argv[2:]
    if not os.environ.get("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"):
        raise SystemExit("cm_flows: run under host/tests/oracles/with_atspi.py")
    display_env = dict(os.environ)
    check = Checks()
    for name, flow, clients, app_name in FLOWS:
        if only and name not in only:
            continue
        started = time.monotonic()
        # Each flow has a window manager of its own: none inherits where the last one left the focus.
        wm = with_xvfb.start_window_manager(display_env, LOADED)
        m = None
        try:
            m = Manager(velmora, display_env, clients, app_name)
            flow(m, check)
        except Failed as failure:
            check(False, "%s: %s" % (name, failure))
            if m is not None:
                print(m.tail(), flush=True)
        finally:
            if m is not None:
                m.stop()
            wm.terminate()
            wm.wait()
        print("flow %r: %.1f s" % (name, time.monotonic() - started), flush=True)
    print("%d passed, %d failed" % (check.passed, check.failed))
    return 0 if check.failed == 0 and check.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
