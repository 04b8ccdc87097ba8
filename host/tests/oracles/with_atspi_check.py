"""Checks with_atspi.py itself: with_atspi_check.py

Inside the recipe, a child asks the session bus for the accessibility bus, connects to it (Debian's python3-dbus)
and notes the process ids behind the session bus, the bus launcher, the accessibility bus and its registry; it also
leaves an orphan behind and exits with code 7. Afterwards the recipe must have passed the 7 on and none of those
processes may be left. Prints "N passed, N failed" and exits non-zero on any failure."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = r"""
import json, os, subprocess, sys, time
import dbus
session = dbus.SessionBus()
daemon = session.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
def owner_pid(bus, name):
    deadline = time.monotonic() + 10
    while True:
        try:
            return int(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus').GetConnectionUnixProcessID(
                name, dbus_interface='org.freedesktop.DBus'))
        except dbus.DBusException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
address = session.get_object('org.a11y.Bus', '/org/a11y/bus').GetAddress(dbus_interface='org.a11y.Bus')
a11y = dbus.bus.BusConnection(address)
a11y.start_service_by_name('org.a11y.atspi.Registry')  # started on demand, as a first client does
registry = owner_pid(a11y, 'org.a11y.atspi.Registry')
orphan = subprocess.Popen(['sh', '-c', 'sleep 300 & echo $!'], stdout=subprocess.PIPE, text=True)
stray = int(orphan.stdout.readline())
orphan.wait()
record = {
    'env': {k: os.environ.get(k) for k in ('DISPLAY', 'QT_LINUX_ACCESSIBILITY_ALWAYS_ON', 'XDG_RUNTIME_DIR')},
    'session_bus': owner_pid(session, 'org.freedesktop.DBus'),
    'launcher': owner_pid(session, 'org.a11y.Bus'),
    'a11y_bus': owner_pid(a11y, 'org.freedesktop.DBus'),
    'registry': registry,
    'orphan': stray,
}
with open(sys.argv[1], 'w') as out:
    json.dump(record, out)
sys.exit(7)
"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    passed = failed = 0

    def check(ok, what):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAILED: " + what)

    with tempfile.TemporaryDirectory() as folder:
        record_path = os.path.join(folder, "record.json")
        code = subprocess.call([sys.executable, os.path.join(HERE, "with_atspi.py"), sys.executable, "-c", CHILD,
                                record_path], timeout=120)
        check(code == 7, "the command's exit code is passed on (got %d)" % code)
        if not os.path.exists(record_path):
            check(False, "the child ran and wrote its record")
        else:
            with open(record_path) as f:
                record = json.load(f)
            env = record["env"]
            check(bool(env["DISPLAY"]) and env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] == "1",
                  "the command gets a display and Qt's bridge switched on: %r" % env)
            check(not os.path.exists(env["XDG_RUNTIME_DIR"] or "/nonexistent-runtime-dir"),
                  "the private runtime folder is removed")
            names = ("session_bus", "launcher", "a11y_bus", "registry", "orphan")
            check(len({record[n] for n in names}) == len(names), "five distinct processes noted: %r" % record)
            # The recipe ends and reaps them by pid before it returns: none may be left running now.
            for name in names:
                check(not alive(record[name]), "%s (pid %d) has ended" % (name, record[name]))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
