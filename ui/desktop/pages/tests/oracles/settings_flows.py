"""Drives the settings page as a user would, under a virtual X server of its own, and reports what it saw as JSON:

  settings_flows.py DRIVER WORK_DIR

The row "option_enable-abr" of the General tab is clicked through the X server (xdotool, on the row's text, not
its box); after each click the stored configuration is read with Python's tomllib from the files under HOME: the
first click must store "N" for the key, the second must take it out again (an enable- key that is on is not
written). Every process here is our own child, ended by its pid."""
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
    def __init__(self, driver, work):
        self.server, self.display = with_xvfb.start_xvfb(("1200x1000x24",))
        self.home = os.path.join(work, "home")
        for sub in ("home", "tmp", "runtime"):
            os.makedirs(os.path.join(work, sub), exist_ok=True)
        os.chmod(os.path.join(work, "runtime"), 0o700)
        self.env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb", HOME=self.home,
                        TMPDIR=os.path.join(work, "tmp"), XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
        self.stderr = open(os.path.join(work, "stderr"), "w")
        self.process = subprocess.Popen([driver], env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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

    def click(self, name):
        at = wait_for(lambda: (lambda w: w if "error" not in w else None)(self.ask({"where": name})), 10)
        if not at:
            raise RuntimeError(name + " is not shown")
        self.x("mousemove", "--sync", str(at["x"]), str(at["y"]))
        self.x("click", "1")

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


def main():
    driver, work = sys.argv[1], sys.argv[2]
    report = {}
    settings = Settings(driver, work)
    try:
        first = wait_for(lambda: (lambda w: w if "error" not in w else None)(settings.ask({"where": ROW})), 20)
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
    except Exception as error:  # reported, not raised: the test prints what was seen so far
        report["failure"] = repr(error)
    finally:
        settings.end()
    print(json.dumps(report, ensure_ascii=False))


if __name__ == "__main__":
    main()
