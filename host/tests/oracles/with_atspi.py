"""Runs a command where a screen reader would see it: with_atspi.py [--screen WxHxD] COMMAND [ARGS...]

The command gets a virtual X server of its own (Xvfb -displayfd), a private D-Bus session bus, the accessibility
bus started on it, and Qt's accessibility bridge switched on (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1), so a client such
as atspi_probe.py can read its widgets. Everything started here, and whatever the buses start in turn, is ended by
pid when the command ends; the command's exit code is returned. A missing piece (Xvfb, dbus-daemon, the bus
launcher, pyatspi) fails the run with its name: nothing is skipped."""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from with_xvfb import start_xvfb  # noqa: E402

BUS_LAUNCHER_PLACES = ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher")
DEBIAN_PYTHON = "/usr/bin/python3"
PR_SET_CHILD_SUBREAPER = 36


def fail(message):
    raise SystemExit("with_atspi: " + message)


def check_packages():
    """Names the first missing piece; the packages are in scripts/install-deps.sh."""
    for tool in ("Xvfb", "dbus-daemon"):
        if shutil.which(tool) is None:
            fail(tool + " is missing (install-deps.sh)")
    launcher = next((p for p in BUS_LAUNCHER_PLACES if os.access(p, os.X_OK)), None)
    if launcher is None:
        fail("at-spi-bus-launcher is missing (package at-spi2-core)")
    probe = subprocess.run([DEBIAN_PYTHON, "-c", "import pyatspi"], capture_output=True, text=True)
    if probe.returncode != 0:
        fail("pyatspi cannot be imported (packages python3-pyatspi, gir1.2-atspi-2.0): " + probe.stderr.strip())
    return launcher


def become_subreaper():
    """Processes the buses start (the accessibility bus, its registry) are re-parented to us when their parent
    ends, so they can be found and ended by pid rather than left behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("prctl(PR_SET_CHILD_SUBREAPER) failed: " + os.strerror(ctypes.get_errno()))


def read_line(fd, deadline):
    """One line from `fd`, or "" at end of file or once `deadline` (monotonic) has passed."""
    os.set_blocking(fd, False)
    data = b""
    while not data.endswith(b"\n") and time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 256)
        except BlockingIOError:
            time.sleep(0.02)
            continue
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


def start_session_bus(runtime_dir):
    read_end, write_end = os.pipe()
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:dir=" + runtime_dir,
         "--print-address=" + str(write_end)],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    address = read_line(read_end, time.monotonic() + 10)
    os.close(read_end)
    if not address:
        daemon.kill()
        daemon.wait()
        fail("dbus-daemon did not report its address")
    return daemon, address


def wait_for_accessibility_bus(env, deadline):
    """Asks the session bus for the accessibility bus's address until it answers, by the deadline."""
    ask = [DEBIAN_PYTHON, "-c",
           "import dbus\n"
           "bus = dbus.SessionBus()\n"
           "print(bus.get_object('org.a11y.Bus', '/org/a11y/bus').GetAddress(dbus_interface='org.a11y.Bus'))\n"]
    last = ""
    while time.monotonic() < deadline:
        answer = subprocess.run(ask, env=env, capture_output=True, text=True)
        if answer.returncode == 0 and answer.stdout.strip():
            return answer.stdout.strip()
        last = answer.stderr.strip().splitlines()[-1:] or [""]
        last = last[0]
        time.sleep(0.05)
    fail("the accessibility bus did not start: " + last)


def orphans():
    """Our children that we did not start ourselves: those the buses left to us."""
    mine = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            mine.append(int(entry))
    return mine


def end(pid, grace=3.0):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return  # not ours to reap, and gone
        if done:
            return
        time.sleep(0.02)
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


def stop(process):
    if process is not None and process.poll() is None:
        end(process.pid)
        process.poll()


def run(command, screen):
    launcher_path = check_packages()
    become_subreaper()
    runtime_dir = tempfile.mkdtemp(prefix="velmora-atspi-")
    os.chmod(runtime_dir, 0o700)
    server = bus = launcher = None
    try:
        server, display = start_xvfb((screen,))
        bus, address = start_session_bus(runtime_dir)
        env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=runtime_dir,
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        for off in ("NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY"):
            env.pop(off, None)
        launcher = subprocess.Popen([launcher_path, "--launch-immediately"], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_accessibility_bus(env, time.monotonic() + 20)
        return subprocess.call(command, env=env)
    finally:
        stop(launcher)
        stop(bus)
        stop(server)
        # What the buses started (the accessibility bus daemon, the registry) was re-parented to us.
        for _ in range(3):
            left = orphans()
            if not left:
                break
            for pid in left:
                end(pid)
        shutil.rmtree(runtime_dir, ignore_errors=True)


def main():
    args = sys.argv[1:]
    screen = "1600x1000x24"
    if len(args) >= 2 and args[0] == "--screen":
        screen, args = args[1], args[2:]
    if not args:
        raise SystemExit("usage: with_atspi.py [--screen WxHxD] COMMAND [ARGS...]")
    return run(args, screen)


if __name__ == "__main__":
    sys.exit(main())
