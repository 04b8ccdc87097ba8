"""Drives the product home as a user would, on a virtual X server of its own, and reports what it saw as JSON:

  home_flows.py DRIVER WORK_DIR

It runs itself under host/tests/oracles/with_atspi.py (an X server, a session bus and the accessibility bus), and
reads the window as a screen reader reads it, through AT-SPI (Debian's pyatspi): widgets are found by accessible
name and role, their states ("checked", "enabled") and texts read there, their screen extents give where xdotool
clicks and types. The stand-in core's state is read back with Python's json through the driver program.

Pairing: 127.0.0.1 typed into "IP 地址" and "连接" clicked; the dialog follows each stage the stand-in is moved to,
and the code it draws is the core's; the tick and "继续登录" open the session window; connecting again brings it
forward. Incoming: a request the stand-in raises opens the approval within one refresh, its countdown follows the
core's "remaining", a press through remote input is dropped, the allow click writes the decision (read back with
object_pairs_hook), and the same id does not open again. System login: with an account on the stand-in's loopback
peer, a new session brings the peer's v2 prompt; a wrong password typed into "系统登录密码" shows the peer's reason
over an emptied field, the right one reaches the peer as "@Velmora-v2:" and closes the form, and the password is
in no line the program logged. Every process here is our own child, ended by its pid."""
import json
import os
import re
import select
import subprocess
import sys
import time

ORACLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../host/tests/oracles")
SCREEN = "1200x1000x24"
if not os.environ.get("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"):
    # Not yet where a screen reader can see: run again under the recipe that makes it so.
    sys.exit(subprocess.call(["/usr/bin/python3", os.path.join(ORACLES, "with_atspi.py"), "--screen", SCREEN,
                              "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]]))
sys.path.insert(0, ORACLES)
import atspi_probe  # noqa: E402
import pyatspi  # noqa: E402

# What a reader reports as shown text: labels, buttons, check boxes (their accessible names).
TEXT_ROLES = ("label", "push button", "check box")


class Home:
    def __init__(self, driver, work):
        for sub in ("home", "tmp", "runtime"):
            os.makedirs(os.path.join(work, sub), exist_ok=True)
        os.chmod(os.path.join(work, "runtime"), 0o700)
        # XDG_RUNTIME_DIR stays the recipe's: the accessibility bus lives there.
        self.env = dict(os.environ, QT_QPA_PLATFORM="xcb", HOME=os.path.join(work, "home"),
                        TMPDIR=os.path.join(work, "tmp"),
                        # The stand-in's loopback peer answers the sessions (else they end "ID does not exist").
                        PARLANE_LOOPBACK_PICTURE="1")
        self.stderr = open(os.path.join(work, "stderr"), "w")
        self.process = subprocess.Popen([driver], env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, text=True, bufsize=1)
        self.app = atspi_probe.application(self.process.pid, time.monotonic() + 30,
                                           running=lambda: self.process.poll() is None)
        if self.app is None:
            ended = self.process.poll()
            if ended is not None:
                self.stderr.flush()
                with open(os.path.join(work, "stderr"), encoding="utf-8", errors="replace") as log:
                    raise RuntimeError("the home ended (status %d) before it appeared on the accessibility bus: %s"
                                       % (ended, log.read()[-1500:]))
            raise RuntimeError("the home did not appear on the accessibility bus within 30 s")

    def ask(self, request):
        self.process.stdin.write(json.dumps(request, ensure_ascii=False) + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        if not ready:
            raise RuntimeError("the driver did not answer " + json.dumps(request))
        return json.loads(self.process.stdout.readline())

    def command(self, command):
        """A product command to the stand-in core, which must take it."""
        if not self.ask({"product": command}).get("ok"):
            raise RuntimeError("the stand-in core refused " + json.dumps(command, ensure_ascii=False))

    # What a screen reader sees.
    def shown(self, name):
        """The showing accessibles named `name`, read afresh; the last is the topmost layer's."""
        return atspi_probe.find(self.app, time.monotonic(), name=name, states=("showing",))

    def texts(self, limit=10):
        """The texts a reader is shown, from one whole reading of the window. A widget that went away while the
        window was read (a dialog rebuilt meanwhile) leaves a reading that may lack that dialog altogether, which
        would read as a line not shown or a dialog closed: such a reading is taken again, for up to `limit` s."""
        deadline = time.monotonic() + limit
        while True:
            found = self._whole_reading()
            if found is not None:
                return found
            if time.monotonic() >= deadline:
                raise RuntimeError("the window changed during every reading for %d s" % limit)

    def _whole_reading(self):
        """The showing texts in window order, or None when something went away while they were read."""
        atspi_probe._fresh(self.app)
        found = []
        stack = [self.app]
        try:
            while stack:
                node = stack.pop()
                if node is not self.app:
                    if not node.getState().contains(pyatspi.STATE_SHOWING):
                        continue  # nothing inside a hidden widget shows: its pages are not read
                    if node.getRoleName() in TEXT_ROLES and node.name:
                        found.append(node.name)
                children = list(node)
                if any(child is None for child in children):
                    return None
                stack.extend(reversed(children))
        except Exception:  # noqa: BLE001 - a widget that went away while being read
            return None
        return found

    def states(self, name):
        found = self.shown(name)
        try:
            return atspi_probe.describe(found[-1])["states"] if found else []
        except Exception:  # noqa: BLE001 - rebuilt since it was found: no states from this reading
            return []

    def field(self, name):
        """The role and text a reader gets from the field named `name` ({} when none is shown)."""
        found = self.shown(name)
        if not found:
            return {}
        read = atspi_probe.describe(found[-1])
        # A password field gives a reader its length, not its text.
        read["length"] = atspi_probe.length_of(found[-1])
        return read

    def x(self, *argv):
        return subprocess.run(["xdotool", *argv], env=self.env, capture_output=True, text=True, timeout=20)

    def click(self, name):
        # A control that the last change disables for a moment, or that a dialog being rebuilt (a tick, a stage
        # reached) hides for a moment, is waited for until one reading finds it showing and enabled and gives its
        # extents: separate readings can straddle a rebuild (found enabled, then not found; or found, then its
        # extents asked of a control already gone: "No such object path"). The rebuilt one stands where it stood.
        def ready():
            seen = self.shown(name)
            try:
                if not seen or "enabled" not in atspi_probe.describe(seen[-1])["states"]:
                    return None
                box = seen[-1].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                return (box, seen[-1].getRoleName()) if box.width > 0 and box.height > 0 else None
            except Exception:  # noqa: BLE001 - the control went away while being read: read again
                return None

        found = wait_for(ready, 20)
        if not found:
            raise RuntimeError(name + " is not shown with extents to click; the window shows " +
                               json.dumps(self.texts(), ensure_ascii=False))
        box, role = found
        # A check box takes clicks on its box and text only: its box, at the left.
        cx = box.x + (8 if role == "check box" else box.width // 2)
        cy = box.y + box.height // 2
        self.x("mousemove", "--sync", str(cx), str(cy))
        self.x("click", "1")

    def end(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()


def wait_for(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def shows(home, text):
    return text in home.texts()


def pairing(home, report):
    # The stand-in's stages follow its own clock unless told otherwise (1 s contacting, 2 s waiting, then
    # approved): a stage set below would be overtaken at the dialog's next poll whenever more than 3 s have passed
    # since the request, as on a loaded machine. Here each stage is the one this oracle set, and stays.
    home.command({"pairing_by_clock": False})
    home.command({"require_pairing": True})
    home.click("IP 地址")
    home.x("type", "--delay", "20", "127.0.0.1")
    report["address_field"] = wait_for(lambda: (lambda f: f if f.get("text") == "127.0.0.1" else None)(
        home.field("IP 地址")), 5) or home.field("IP 地址")
    home.click("连接")
    report["intro"] = bool(wait_for(lambda: shows(home, "首次连接 · 确认电脑"), 10))
    home.click("请求配对")
    code = ""
    for _ in range(50):
        state = json.loads(home.ask({"common": "velmora-pairing-state"})["value"] or "{}")
        code = state.get("code", "")
        if code:
            break
        time.sleep(0.1)
    report["core_code"] = code
    report["code_drawn"] = bool(code) and bool(wait_for(lambda: shows(home, code), 10))
    stages = {}
    for stage, line in (("contacting", "正在联系对方…"), ("waiting", "等待对方核对并允许配对，最长约 90 秒。"),
                        ("approved", "对方已允许配对")):
        home.command({"pairing_stage": {"stage": stage}})
        stages[stage] = bool(wait_for(lambda: shows(home, line), 10))
    report["stages_followed"] = stages
    home.click("我已核对，两边代码一致")
    report["tick_checked"] = bool(wait_for(lambda: "checked" in home.states("我已核对，两边代码一致"), 5))
    home.click("继续登录")
    report["opened"] = wait_for(lambda: home.ask({"sessions": True})["opened"], 10)
    # Once more while the window is open: it comes forward, no second session.
    home.click("连接")
    report["forward"] = wait_for(lambda: home.ask({"sessions": True})["forward"], 10)
    report["opened_after"] = home.ask({"sessions": True})["opened"]


def incoming(home, report):
    home.ask({"product": {"incoming": {"id": "in-7", "address": "10.0.0.7", "code": "123 456", "seconds": 90}}})
    started = time.monotonic()
    report["incoming_opened"] = bool(wait_for(lambda: shows(home, "有电脑请求首次配对"), 10))
    report["incoming_open_seconds"] = round(time.monotonic() - started, 2)

    def countdown():
        for text in home.texts():
            found = re.search(r"(\d+)\s*秒", text)
            if found:
                return int(found.group(1))
        return None
    # One reading per try, here and below: the dialog is rebuilt each second, and a reading that listed the old
    # card before it was hidden for the new one reads no countdown at all.
    first = wait_for(countdown, 5)
    home.ask({"product": {"advance_ms": 30000}})
    def advanced():
        now = countdown()
        return now if now is not None and first is not None and now <= first - 29 else None
    later = wait_for(advanced, 5)
    report["countdown"] = [first, later]
    home.click("两边代码一致，是我允许连接的电脑")
    report["incoming_checked"] = bool(wait_for(lambda: "checked" in home.states("两边代码一致，是我允许连接的电脑"), 5))
    # A press that came through remote input (the core saw a remote mouse move just now) is dropped.
    home.ask({"script": {"fn": "main_get_mouse_time", "reply": {"result": 1e15, "times": 1}}})
    home.click("允许配对")
    time.sleep(1.0)
    early = json.loads(home.ask({"core_state": True})["text"]).get("decisions", [])
    report["remote_click_dropped"] = bool(wait_for(lambda: shows(home, "有电脑请求首次配对"), 5)) and not early
    home.click("允许配对")
    report["incoming_closed"] = bool(wait_for(lambda: not shows(home, "有电脑请求首次配对"), 5))
    # The decisions as Python's json reads the core's text, each with its members in the order written.
    state = json.loads(home.ask({"core_state": True})["text"], object_pairs_hook=lambda pairs: pairs)
    decisions = dict(state).get("decisions", [])
    report["decision_members"] = [[k for k, _ in d] for d in decisions]
    report["decisions"] = [dict(d) for d in decisions]
    # The core still reports the same request for a moment: it does not open again.
    time.sleep(2.5)
    report["reopened"] = shows(home, "有电脑请求首次配对")
    # A request that lapses closes its dialog.
    home.ask({"product": {"incoming": {"id": "in-8", "address": "10.0.0.8", "code": "654 321", "seconds": 5}}})
    report["second_opened"] = bool(wait_for(lambda: shows(home, "有电脑请求首次配对"), 5))
    home.ask({"product": {"advance_ms": 6000}})
    report["lapsed_closed"] = bool(wait_for(lambda: not shows(home, "有电脑请求首次配对"), 5))


def login(home, report, log_path):
    password = "pw-7 secret"
    home.ask({"product": {"login": {"user": "ada", "password": password}}})
    home.ask({"close_sessions": True})
    home.click("连接")  # the address typed before, already paired: the session opens at once
    report["login_form"] = bool(wait_for(lambda: shows(home, "登录对方电脑"), 10))
    report["login_explained"] = shows(home, "对方会自动识别当前桌面账号，输入它的系统登录密码即可。")
    home.click("系统登录密码")
    home.x("type", "--delay", "20", "wrong")
    report["password_typed"] = wait_for(lambda: home.field("系统登录密码").get("length") == 5, 5) and 5
    home.click("登录并连接")
    report["login_failure_shown"] = bool(wait_for(lambda: shows(home, "系统账号或密码不正确。"), 10))
    # The reader is told it is a password field, and after the refusal it stands empty.
    report["password_field"] = wait_for(lambda: (lambda f: f if f.get("length") == 0 else None)(
        home.field("系统登录密码")), 5) or home.field("系统登录密码")
    home.click("系统登录密码")
    home.x("type", "--delay", "20", password)
    home.x("key", "Return")
    report["login_closed"] = bool(wait_for(lambda: not shows(home, "登录对方电脑"), 10))
    state = json.loads(home.ask({"core_state": True})["text"])
    report["login_attempts"] = state.get("login_attempts", [])
    home.stderr.flush()
    with open(log_path, encoding="utf-8", errors="replace") as log:
        report["password_logged"] = password in log.read()


def main():
    driver, work = sys.argv[1:3]
    report = {}
    home = None
    try:
        home = Home(driver, work)
        wait_for(lambda: home.shown("IP 地址"), 10)
        pairing(home, report)
        incoming(home, report)
        login(home, report, os.path.join(work, "stderr"))
    except RuntimeError as failure:
        report["failure"] = str(failure)
    finally:
        if home is not None:
            home.end()
    print(json.dumps(report, ensure_ascii=False))


if __name__ == "__main__":
    main()
