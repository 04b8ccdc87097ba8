"""Two computers, each in a network namespace of its own with its own X server, stand-in core and mesh node, joined
by the cross-network cards as a user joins them, and reports what it saw as JSON:

  remote_two_computers.py DRIVER NS_A NS_B ADDR_A ADDR_B RPC_DIR SCHEMA WORK_DIR

A switches access on and copies its invitation (read from A's clipboard with xclip); B's user types it into the
invitation field and saves it. Each side then waits (at most 30 s) until its connect card lists the other as an
online "vlr-" device, and the node's portal (the management-API client) is asked for its routes. B removes A's
device, A switches access off. Each driver runs under host/tests/oracles/with_atspi.py in its namespace, and what
its window shows (the copy notice, the invitation field's length, the device rows with their subtitle and announced
status) is read as a screen reader reads it, through AT-SPI (atspi_dump.py); the controls are found there by
accessible name, and clicks and typing go to their screen extents through each X server with xdotool. The cards'
state (component, switch, messages, device ids) comes from the driver. Every process here is our own child and is
ended by its pid."""
import base64
import json
import os
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_ATSPI = os.path.join(HERE, "../../../../../host/tests/oracles/with_atspi.py")
DUMP = os.path.join(HERE, "atspi_dump.py")


class Computer:
    def __init__(self, name, driver, netns, address, work):
        self.name = name
        self.netns = netns
        home = os.path.join(work, name)
        for sub in ("home", "tmp"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        self.env = dict(os.environ, QT_QPA_PLATFORM="xcb", HOME=os.path.join(home, "home"),
                        TMPDIR=os.path.join(home, "tmp"), PARLANE_REMOTE_LISTEN=address)
        self.stderr = open(os.path.join(home, "stderr"), "w")
        # The driver runs where a screen reader sees it (an X server, a session bus and the accessibility bus of its
        # own, in its namespace); it leaves its pid and that environment for the readers and xdotool.
        seen = os.path.join(home, "seen-env")
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", netns, "/usr/bin/python3", WITH_ATSPI, "--screen", "1000x1000x24", "/bin/sh", "-c",
             'echo "$$" > "$0.pid"; env -0 > "$0.tmp"; mv "$0.tmp" "$0"; exec "$1"', seen, driver],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True, bufsize=1)
        if not wait_for(lambda: os.path.exists(seen), 30):
            raise RuntimeError(name + ": the driver did not start under the accessibility recipe")
        with open(seen, "rb") as f:
            started = dict(item.split("=", 1) for item in f.read().decode().split("\0") if "=" in item)
        for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            self.env[key] = started[key]
        with open(seen + ".pid") as f:
            self.pid = int(f.read())

    def ask(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        # 60 s: the first question is answered only once the driver's app, its core and its node have started under
        # the accessibility recipe, which took over 20 s on a busy machine.
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        if not ready:
            raise RuntimeError(self.name + ": the driver did not answer " + json.dumps(request))
        return json.loads(self.process.stdout.readline())

    def show(self):
        return self.ask({"show": True})

    def in_netns(self, *argv):
        return subprocess.run(["ip", "netns", "exec", self.netns, *argv], env=self.env, capture_output=True, text=True,
                              timeout=30)

    def screen(self):
        """What a screen reader sees of the window (see atspi_dump.py)."""
        out = self.in_netns("/usr/bin/python3", DUMP, str(self.pid))
        if out.returncode != 0:
            raise RuntimeError(self.name + ": " + out.stderr.strip())
        return json.loads(out.stdout)

    def named(self, name, role=None):
        return [n for n in self.screen() if n["name"] == name and (role is None or n["role"] == role)]

    def rows(self):
        """The connect card's device rows as read: each row's name, its subtitle and the status its dot announces."""
        nodes = self.screen()
        rows = []
        for index, node in enumerate(nodes):
            kids = [n for n in nodes if n["parent"] == index]
            if not node["name"] or not any(k["role"] == "push button" and k["name"] == node["name"] for k in kids):
                continue
            labels = [k["name"] for k in kids if k["role"] == "label" and "跨网直连" in k["name"]]
            if not labels:
                continue
            status = [k["name"] for k in kids if k["role"] not in ("push button", "label") and k["name"]]
            rows.append({"name": node["name"], "subtitle": labels[0], "status": status[0] if status else ""})
        return rows

    def field_length(self, name):
        """The characters the field holds as a reader is told them (the invitation's field hides its text), or -1."""
        found = self.named(name)
        return found[-1]["length"] if found and found[-1]["length"] is not None else -1

    def x(self, *argv):
        return self.in_netns("xdotool", *argv)

    def click(self, text):
        found = self.named(text)
        if not found:
            raise RuntimeError(self.name + ": " + text + " is not shown")
        x, y, w, h = found[0]["box"]
        self.x("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
        self.x("click", "1")

    def clipboard(self):
        return self.in_netns("xclip", "-o", "-selection", "clipboard").stdout

    def routes(self, rpc_dir, schema, portal):
        code = ("import sys\nsys.path.insert(0,sys.argv[1])\nimport tarnwick_rpc\n"
                "c=tarnwick_rpc.Client(tarnwick_rpc.Schema(sys.argv[2]),int(sys.argv[3].rsplit(':',1)[1]))\n"
                "print(' '.join('vlr-'+r.inst_id for r in c.call('api.instance.PeerManageRpc','list_route').routes))")
        out = subprocess.run(["ip", "netns", "exec", self.netns, "/usr/bin/python3", "-c", code, rpc_dir, schema, portal],
                             capture_output=True, text=True, timeout=30)
        return out.stdout.split()

    def end(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                # The driver itself is ended, so the recipe around it still ends its buses and X server.
                kill_now(self.pid)
                try:
                    self.process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
        self.stderr.close()


def kill_now(pid):
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass


def wait_for(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return predicate()


def online_peer(computer):
    for peer in computer.show()["peers"]:
        if peer["id"].startswith("vlr-") and peer["online"]:
            return peer
    return None


def main():
    driver, ns_a, ns_b, addr_a, addr_b, rpc_dir, schema, work = sys.argv[1:9]
    report = {}
    a = Computer("a", driver, ns_a, addr_a, work)
    b = Computer("b", driver, ns_b, addr_b, work)
    try:
        report["a_ready"] = bool(wait_for(lambda: a.show()["component_ready"], 20))
        wait_for(lambda: b.show()["component_ready"], 20)
        # A: the switch row, then the copy button; the notice shows and the clipboard holds the invitation.
        a.click("允许远程直连")
        report["a_enabled"] = bool(wait_for(lambda: a.show()["enabled"], 20))
        report["a_enable_message"] = a.show()["access_message"]
        a.click("复制连接信息")
        report["a_notice"] = bool(wait_for(lambda: a.named("已复制"), 10))
        invitation = a.clipboard()
        report["invitation_prefix"] = invitation[:4]
        try:  # Python's own Base64 and JSON read what the core put after the prefix (the secret is not reported)
            report["invitation_address"] = json.loads(base64.b64decode(invitation[4:]))["address"]
        except (ValueError, KeyError):
            report["invitation_address"] = ""
        report["a_node"] = a.ask({"core": True})
        # B: the invitation typed into the field, then saved.
        b.click("对方的远程连接信息")
        b.x("type", "--delay", "2", invitation)
        report["b_field_filled"] = bool(wait_for(lambda: b.field_length("对方的远程连接信息") == len(invitation), 20))
        b.click("添加远程设备")
        report["b_import_message"] = wait_for(lambda: b.show()["connect_message"], 20)
        report["b_field_after"] = b.field_length("对方的远程连接信息")
        report["b_node"] = b.ask({"core": True})
        # Within 30 s each lists the other as an online device, the same one its node's portal routes to.
        started = time.monotonic()
        seen_by_b = wait_for(lambda: online_peer(b), 30)
        seen_by_a = wait_for(lambda: online_peer(a), max(1.0, 30 - (time.monotonic() - started)))
        report["b_sees"] = seen_by_b
        report["a_sees"] = seen_by_a
        report["b_rows"] = wait_for(lambda: [r for r in b.rows() if r["status"] == "在线可连接"], 10) or b.rows()
        report["a_rows"] = a.rows()
        report["b_routes"] = b.routes(rpc_dir, schema, report["b_node"]["portal"])
        report["a_routes"] = a.routes(rpc_dir, schema, report["a_node"]["portal"])
        # B removes A's device; A switches access off and its node ends.
        if seen_by_b:
            b.ask({"remove": seen_by_b["id"]})
            report["b_after_remove"] = wait_for(lambda: [p["id"] for p in b.show()["peers"]] if
                                                seen_by_b["id"] not in [p["id"] for p in b.show()["peers"]] else None, 10)
            report["b_remove_message"] = b.show()["connect_message"]
        a.click("允许远程直连")
        report["a_disabled"] = bool(wait_for(lambda: not a.show()["enabled"], 20))
        report["a_node_after"] = a.ask({"core": True})
        pid = report["a_node"]["pid"]
        try:
            os.kill(pid, 0)
            report["a_node_gone"] = False
        except OSError:
            report["a_node_gone"] = True
    finally:
        a.end()
        b.end()
    b_pid = report.get("b_node", {}).get("pid", 0)
    if b_pid:
        try:
            os.kill(b_pid, 0)
            report["b_node_left_running"] = True
        except OSError:
            report["b_node_left_running"] = False
    print(json.dumps(report, ensure_ascii=False))


if __name__ == "__main__":
    main()
