"""Drives the settings page as a user would, under a virtual X server of its own, and reports what it saw as JSON:

  settings_flows.py DRIVER WORK_DIR [FLOW [DRIVER_ARGS...]]

Clicks and typing go through the X server (xdotool, on a row's text, not its box); after each step the stored
configuration is read with Python's tomllib from the files under HOME. Flows:
  row      (default) the General tab's "option_enable-abr" twice: "N" stored, then taken out again;
  display  a view-style choice and the "View Mode" default twice (the defaults file);
  safety   an installed app with an unlock PIN: a locked row stores nothing; the PIN typed into the unlock dialog
           opens the tab; then a permission row stores; the PIN is in no file in clear;
  proxy    the Network tab's proxy dialog filled in by typing: the record stored, its password in no file in clear.
  hub      the product's settings hub: its overview's display-sleep toggle twice ("allow-display-wakelock": "Y",
           then off: taken out for a plain client, "N" for a custom one), then a language chosen in its select's
           menu ("lang" in the local options).
The protected PIN and password are opened with PyNaCl (python3-nacl) to check they hold what was typed.
Every process here is our own child, ended by its pid."""
import json
import os
import pathlib
import select
import subprocess
import sys
import time
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../host/tests/oracles"))
import with_xvfb  # noqa: E402

ROW = "option_enable-abr"
KEY = "enable-abr"


class Settings:
    def __init__(self, driver, work, args=()):
        self.server, self.display = with_xvfb.start_xvfb(("1200x1000x24",))
        self.home = os.path.join(work, "home")
        for sub in ("home", "tmp", "runtime"):
            os.makedirs(os.path.join(work, sub), exist_ok=True)
        os.chmod(os.path.join(work, "runtime"), 0o700)
        self.env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb", HOME=self.home,
                        TMPDIR=os.path.join(work, "tmp"), XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
        self.stderr = open(os.path.join(work, "stderr"), "w")
        self.process = subprocess.Popen([driver, *args], env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, text=True, bufsize=1)

    def ask(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        if not ready:
            raise RuntimeError("the driver did not answer " + json.dumps(request))
        return json.loads(self.process.stdout.readline())

    def x(self, *argv):
        return subprocess.run(["xdotool", *argv], env=self.env, capture_output=True, text=True, timeout=20)

    def click(self, name, kind="where"):
        at = wait_for(lambda: (lambda w: w if "error" not in w else None)(self.ask({kind: name})), 10)
        if not at:
            raise RuntimeError(name + " is not shown")
        # Moved, then the pointer's place asked until the server reports it there ("--sync" can wait a long
        # time for a motion event that an unmoved pointer never sends).
        self.x("mousemove", str(at["x"]), str(at["y"]))
        where = "x:%d y:%d " % (at["x"], at["y"])
        if not wait_for(lambda: self.x("getmouselocation").stdout.startswith(where), 10):
            raise RuntimeError("the pointer did not reach " + name)
        self.x("click", "1")

    def await_field_focus(self):
        """True once a dialog's field has the keyboard focus (typing goes there)."""
        return bool(wait_for(lambda: self.ask({"fields": True})["focus"] == "QLineEdit", 10))

    def type(self, text):
        self.x("type", "--delay", "30", text)

    def key(self, name):
        self.x("key", name)

    def shown(self, name):
        return (lambda w: w if "error" not in w else None)(self.ask({"where": name}))

    def raw_files(self):
        """Every stored TOML file under HOME as bytes, by file name."""
        return {path.name: path.read_bytes() for path in pathlib.Path(self.home).rglob("*.toml")}

    def whole(self):
        """Every stored TOML file under HOME as tomllib reads it, by file name."""
        out = {}
        for path in pathlib.Path(self.home).rglob("*.toml"):
            with open(path, "rb") as f:
                out[path.name] = tomllib.load(f)
        return out

    def stored(self):
        """The [options] tables of every stored TOML file under HOME, by file name, as tomllib reads them."""
        out = {}
        for path in pathlib.Path(self.home).rglob("*.toml"):
            with open(path, "rb") as f:
                out[path.name] = tomllib.load(f).get("options", {})
        return out

    def end(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.server.terminate()
        self.server.wait()
        self.stderr.close()


def opened(protected):
    """A protected text ("00" + Base64 of 0x01, a 24-byte nonce and a secret box) opened with PyNaCl under the machine
    key: the first 32 bytes of this machine's UUID text (from /etc/machine-id, upper case). None when it does not
    open."""
    import base64
    import uuid
    import nacl.exceptions
    import nacl.secret
    if not protected.startswith("00"):
        return None
    with open("/etc/machine-id") as f:
        source = str(uuid.UUID(hex=f.read().strip())).upper().encode()
    key = (source + bytes(32))[:32]
    sealed = base64.b64decode(protected[2:])
    if len(sealed) < 1 + 24 + 16 or sealed[0] != 1:
        return None
    try:
        return nacl.secret.SecretBox(key).decrypt(sealed[25:], sealed[1:25]).decode()
    except nacl.exceptions.CryptoError:
        return None


def wait_for(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def values_of(stored):
    return {name: options[KEY] for name, options in stored.items() if KEY in options}


def row_flow(settings, report):
    first = wait_for(lambda: settings.shown(ROW), 20)
    report["shown"] = bool(first)
    report["checked_at_start"] = bool(first and first["checked"])
    report["stored_at_start"] = values_of(settings.stored())

    settings.click(ROW)
    wait_for(lambda: not settings.ask({"where": ROW})["checked"], 10)
    report["checked_after_first"] = settings.ask({"where": ROW})["checked"]
    report["stored_after_first"] = wait_for(lambda: values_of(settings.stored()) or None, 10) or {}
    report["core_after_first"] = settings.ask({"option": KEY})["value"]

    settings.click(ROW)
    wait_for(lambda: settings.ask({"where": ROW})["checked"], 10)
    report["checked_after_second"] = settings.ask({"where": ROW})["checked"]
    # Taken out: wait until no file holds the key any more.
    wait_for(lambda: not values_of(settings.stored()), 10)
    report["stored_after_second"] = values_of(settings.stored())
    report["core_after_second"] = settings.ask({"option": KEY})["value"]


def defaults_of(settings, key):
    """The key in the defaults file ("..._default.toml"); None when the file or the key is missing."""
    for name, options in settings.stored().items():
        if name.endswith("_default.toml"):
            return options.get(key)
    return None


def display_flow(settings, report):
    wait_for(lambda: settings.shown(ROW), 20)
    report["tab"] = settings.ask({"tab": "display"})
    wait_for(lambda: settings.shown("view_style_adaptive"), 10)
    settings.click("view_style_adaptive")
    report["view_style"] = wait_for(lambda: defaults_of(settings, "view_style"), 10)
    report["adaptive_checked"] = settings.ask({"where": "view_style_adaptive"}).get("checked")
    row = "option_view_only"
    report["view_only_at_start"] = defaults_of(settings, "view_only")
    settings.click(row)
    wait_for(lambda: settings.ask({"where": row}).get("checked"), 10)
    report["view_only_after_first"] = wait_for(lambda: defaults_of(settings, "view_only"), 10)
    settings.click(row)
    wait_for(lambda: not settings.ask({"where": row}).get("checked"), 10)
    # Off is the empty text (the key taken out) for a plain client and "N" for a custom one.
    wait_for(lambda: defaults_of(settings, "view_only") != "Y", 10)
    report["view_only_after_second"] = defaults_of(settings, "view_only")
    report["core_view_only"] = settings.ask({"option": "view_only", "family": "default"})["value"]


def safety_flow(settings, report, pin):
    row = "option_enable-keyboard"
    wait_for(lambda: settings.shown(ROW), 20)
    report["tab"] = settings.ask({"tab": "safety"})
    report["unlock_shown"] = bool(wait_for(lambda: settings.shown("unlockButton"), 10))
    locked = wait_for(lambda: settings.shown(row), 10)
    report["row_enabled_while_locked"] = bool(locked and locked["enabled"])
    settings.click(row)
    time.sleep(0.5)  # nothing may come: a short look is all a locked row gets
    report["stored_while_locked"] = settings.stored()
    settings.click("unlockButton")
    report["dialog_opened"] = bool(wait_for(lambda: settings.ask({"dialogs": True})["count"] == 1, 10))
    report["field_focused"] = settings.await_field_focus()
    settings.type(pin)
    settings.key("Return")
    report["dialog_closed"] = bool(wait_for(lambda: settings.ask({"dialogs": True})["count"] == 0, 10))
    report["unlocked"] = bool(wait_for(lambda: settings.shown("unlockButton") is None, 10))
    wait_for(lambda: (lambda w: w and w["enabled"])(settings.shown(row)), 10)
    settings.click(row)
    report["stored_after_unlock"] = wait_for(
        lambda: {n: o[row[len("option_"):]] for n, o in settings.stored().items() if row[len("option_"):] in o} or None,
        10) or {}
    report["pin_in_clear"] = [name for name, data in settings.raw_files().items() if pin.encode() in data]
    report["pin_field"] = {name: {k: v for k, v in doc.items() if "pin" in k.lower()}
                           for name, doc in settings.whole().items()}
    report["pin_opened"] = [opened(fields["unlock_pin"]) for fields in report["pin_field"].values()
                            if fields.get("unlock_pin")]


def proxy_flow(settings, report, address, user, password):
    button = "button_Socks5/Http(s) Proxy"
    wait_for(lambda: settings.shown(ROW), 20)
    report["tab"] = settings.ask({"tab": "network"})
    wait_for(lambda: settings.shown(button), 10)
    settings.click(button)
    report["dialog_opened"] = bool(wait_for(lambda: settings.ask({"dialogs": True})["count"] == 1, 10))
    report["field_focused"] = settings.await_field_focus()
    settings.type(address)
    settings.key("Tab")
    settings.type(user)
    settings.key("Tab")
    settings.type(password)
    report["typed"] = settings.ask({"fields": True})
    settings.click("OK", "button")
    report["dialog_closed"] = bool(wait_for(lambda: settings.ask({"dialogs": True})["count"] == 0, 10))
    if not report["dialog_closed"]:
        report["dialog_shows"] = settings.ask({"fields": True})
    report["files"] = wait_for(lambda: (lambda w: w if any("socks" in d for d in w.values()) else None)(
        settings.whole()), 10) or settings.whole()
    report["password_in_clear"] = [name for name, data in settings.raw_files().items() if password.encode() in data]
    report["password_opened"] = [opened(doc["socks"].get("password", "")) for doc in report["files"].values()
                                 if isinstance(doc.get("socks"), dict)]
    report["address_in_files"] = [name for name, data in settings.raw_files().items() if address.encode() in data]


def main_option(settings, key):
    for name, options in settings.stored().items():
        if name.endswith("2.toml") and key in options:
            return options[key]
    return None


def local_option(settings, key):
    for name, options in settings.stored().items():
        if name.endswith("_local.toml") and key in options:
            return options[key]
    return None


def hub_flow(settings, report):
    toggle = "velmoraPreferenceToggle"
    key = "allow-display-wakelock"
    report["overview"] = bool(wait_for(lambda: settings.shown("velmora-preferences-overview"), 20))
    report["shown"] = bool(wait_for(lambda: settings.shown(toggle), 10))
    report["at_start"] = main_option(settings, key)
    settings.click(toggle)
    report["after_first"] = wait_for(lambda: main_option(settings, key), 10)
    report["core_after_first"] = settings.ask({"option": key})["value"]
    settings.click(toggle)
    wait_for(lambda: main_option(settings, key) != "Y", 10)
    report["after_second"] = main_option(settings, key)
    report["core_after_second"] = settings.ask({"option": key})["value"]
    # The language select: its menu opened by a click, an entry chosen by a click; the local options file has it.
    wait_for(lambda: (lambda w: w and w["enabled"])(settings.shown("languageSelect")), 10)
    settings.click("languageSelect")
    report["menu_opened"] = bool(wait_for(lambda: "error" not in settings.ask({"menu": "简体中文"}), 10))
    settings.click("简体中文", "menu")
    report["lang"] = wait_for(lambda: local_option(settings, "lang"), 10)
    report["core_lang"] = settings.ask({"option": "lang", "family": "local"})["value"]


def main():
    driver, work = sys.argv[1], sys.argv[2]
    flow = sys.argv[3] if len(sys.argv) > 3 else "row"
    args = sys.argv[4:]
    report = {}
    if flow == "safety":
        args = ["--installed", "--pin", "2468", *args]
    if flow == "hub":
        args = ["--product", *args]
    settings = Settings(driver, work, args)
    try:
        if flow == "row":
            row_flow(settings, report)
        elif flow == "display":
            display_flow(settings, report)
        elif flow == "safety":
            safety_flow(settings, report, "2468")
        elif flow == "hub":
            hub_flow(settings, report)
        elif flow == "proxy":
            proxy_flow(settings, report, "127.0.0.1:1080", "ada", "pw-typed-7")
        else:
            report["failure"] = "no flow " + flow
    except Exception as error:  # reported, not raised: the test prints what was seen so far
        report["failure"] = repr(error)
    finally:
        settings.end()
    print(json.dumps(report, ensure_ascii=False, default=str))


if __name__ == "__main__":
    main()
