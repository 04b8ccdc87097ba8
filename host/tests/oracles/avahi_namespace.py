"""Runs the local-network probe against Debian's avahi-daemon: avahi_namespace.py WORKDIR PROBE

Meant to run inside a network namespace of the test's own (with an interface up) and a private mount namespace:
it mounts a fresh /run there for the daemons' sockets, starts a D-Bus system bus of its own and avahi-daemon on
it, and prints one JSON object:
  no_daemon    the probe's output before any daemon runs
  check        the probe's output with the daemon running
  advertised   the name the probe advertised, and browse the services avahi-browse listed meanwhile
Every process it starts is ended by its pid."""
import json
import os
import subprocess
import sys
import time

work, probe = sys.argv[1], sys.argv[2]
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
os.makedirs("/run/dbus", exist_ok=True)
os.makedirs("/run/avahi-daemon", exist_ok=True)
bus_socket = os.path.join(work, "system_bus_socket")
bus_address = "unix:path=" + bus_socket
with open(os.path.join(work, "bus.conf"), "w") as conf:
    conf.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>{bus_address}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
</policy></busconfig>
""")
with open(os.path.join(work, "avahi.conf"), "w") as conf:
    conf.write("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=vd0\nenable-dbus=yes\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address)
started = []
report = {}


def probe_output(arguments, extra_env=None):
    done = subprocess.run([probe] + arguments, env=dict(env, **(extra_env or {})), capture_output=True, text=True,
                          timeout=60)
    return done.stdout


try:
    report["no_daemon"] = probe_output(["check"], {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + work + "/no-bus"})
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + os.path.join(work, "bus.conf"), "--nofork",
                            "--nopidfile"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(bus)
    for _ in range(200):
        if os.path.exists(bus_socket):
            break
        time.sleep(0.02)
    log = open(os.path.join(work, "avahi.log"), "w")
    avahi = subprocess.Popen(["avahi-daemon", "-f", os.path.join(work, "avahi.conf"), "--no-drop-root",
                              "--no-chroot", "--no-rlimits"], env=env, stdout=log, stderr=subprocess.STDOUT)
    started.append(avahi)
    # The daemon probes its host name before it answers; on a busy machine that takes well over ten seconds.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(os.path.join(work, "avahi.log")) as seen:
            if "Server startup complete" in seen.read():
                break
        time.sleep(0.05)
    report["check"] = probe_output(["check"])
    # A daemon that has just finished starting may still be registering its own records: ask again until the deadline.
    while "result true" not in report["check"] and time.monotonic() < deadline:
        time.sleep(0.5)
        report["check"] = probe_output(["check"])
    # The advertisement outlasts the browsing below (the advertiser is ended in any case): on a loaded machine one
    # browse can end before the daemon has announced a service that finished probing.
    # An advertiser that ends without taking its name says why on its error stream; one more is started then, and
    # the reasons go into the report.
    report["advertise_errors"] = []
    for _ in range(2):
        advertiser = subprocess.Popen([probe, "advertise", "60"], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
        started.append(advertiser)
        ready = advertiser.stdout.readline().split()
        report["advertised"] = ready[1] if len(ready) == 2 else ""
        if report["advertised"]:
            break
        advertiser.wait(timeout=70)
        report["advertise_errors"].append("exit %s: %s" % (advertiser.returncode, advertiser.stderr.read()))
    report["browse"] = []
    deadline = time.monotonic() + 30
    while report["advertised"] and report["advertised"] not in report["browse"] and time.monotonic() < deadline:
        browse = subprocess.run(["avahi-browse", "--parsable", "--terminate", "_velmora-setup._tcp"], env=env,
                                capture_output=True, text=True, timeout=30)
        report["browse"] = [line.split(";")[3] for line in browse.stdout.splitlines() if line.count(";") >= 5]
    if "result true" not in report["check"] or not report["advertised"]:
        # What the daemon said, so that a failure on another machine can be read from the report alone.
        with open(os.path.join(work, "avahi.log")) as seen:
            report["avahi_log_tail"] = seen.read()[-2000:]
finally:
    for process in reversed(started):
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
print(json.dumps(report))
