"""Waiting until a started node catches its stop signals.

The node installs its interrupt and terminate listeners last, after its portal and instances are up, so a signal
sent as soon as a listener answers can still find the default action (the process dies with -15 instead of
stopping cleanly). The kernel's record of caught signals says when the listeners are in place."""
import signal
import time


def catches(pid, signals):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    mask = int(line.split()[1], 16)
                    return all(mask & (1 << (int(s) - 1)) for s in signals)
    except OSError:
        pass
    return False


def wait_until_it_catches(proc, signals=(signal.SIGTERM, signal.SIGINT), limit=20.0):
    """Returns once `proc` catches every one of `signals`; raises when it ends first or after `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and proc.poll() is None:
        if catches(proc.pid, signals):
            return
        time.sleep(0.02)
    raise AssertionError("process %d never caught %s (exit status %s)" % (proc.pid, list(signals), proc.poll()))
