"""Reads a running program's widgets as a screen reader does, through AT-SPI (Debian's pyatspi).

As a module: `application(pid, deadline, running)` finds the program on the accessibility bus, `find(root, deadline, ...)`
waits for an accessible by role, name and states, `describe(accessible)` gives its role, name, text and states,
`length_of(accessible)` the length of its text as a reader is told it.
Every wait polls the tree freshly against a deadline of its own.

As a command: atspi_probe.py --pid PID [--role ROLE] [--name NAME] [--state STATE ...] [--timeout SECONDS]
prints, as one JSON line, every accessible that matches once at least one does, and exits 0; when none matches by
the deadline it prints the tree it saw to stderr and exits 1. Run it under with_atspi.py; the program read must keep
serving its event loop meanwhile."""
import argparse
import json
import sys
import time

import pyatspi

# State names as the client spells them ("checked", "showing", ...), to their values.
STATES = {pyatspi.stateToString(value): value for value in pyatspi.state.STATE_VALUE_TO_NAME}


def _fresh(accessible):
    # The client caches what it learnt from events; a wait reads the program itself each round.
    try:
        accessible.clearCache()
    except Exception:  # noqa: BLE001 - older clients have no cache to clear
        pass


def _children(accessible):
    try:
        return [c for c in accessible if c is not None]
    except Exception:  # noqa: BLE001 - a widget that went away while being walked
        return []


def walk(root):
    """Every accessible under `root`, `root` first, depth first."""
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(reversed(_children(node)))


def application(pid, deadline, running=None):
    """The program with process id `pid` as the desktop lists it, or None by the deadline; also None at once when
    `running` (a callable) says it has ended, which no deadline would mend."""
    while True:
        if running is not None and not running():
            return None
        desktop = pyatspi.Registry.getDesktop(0)
        _fresh(desktop)
        for app in _children(desktop):
            try:
                if app.get_process_id() == pid:
                    return app
            except Exception:  # noqa: BLE001 - an application that left the bus meanwhile
                continue
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def text_of(accessible):
    try:
        text = accessible.queryText()
    except NotImplementedError:
        return None
    except Exception:  # noqa: BLE001 - the interface is listed but the widget went away
        return None
    return text.getText(0, -1)


def length_of(accessible):
    """The characters a text holds, as a reader is told them; also for a password field, whose text it is not
    given. None for what holds no text."""
    try:
        return accessible.queryText().characterCount
    except Exception:  # noqa: BLE001 - no text interface, or the widget went away
        return None


def describe(accessible):
    states = accessible.getState()
    return {
        "role": accessible.getRoleName(),
        "name": accessible.name,
        "text": text_of(accessible),
        "states": sorted(pyatspi.stateToString(s) for s in states.getStates()),
    }


def matches(accessible, role=None, name=None, states=()):
    try:
        if role is not None and accessible.getRoleName() != role:
            return False
        if name is not None and accessible.name != name:
            return False
        if states:
            held = accessible.getState()
            return all(held.contains(STATES[s] if isinstance(s, str) else s) for s in states)
        return True
    except Exception:  # noqa: BLE001 - a widget that went away while being read
        return False


def find(root, deadline, role=None, name=None, states=()):
    """Every accessible under `root` that matches, as soon as there is one; [] once the deadline has passed."""
    while True:
        _fresh(root)
        found = [a for a in walk(root) if matches(a, role, name, states)]
        if found or time.monotonic() >= deadline:
            return found
        time.sleep(0.05)


def tree(root, limit=400):
    lines = []
    for node in walk(root):
        try:
            lines.append("%s %r %s" % (node.getRoleName(), node.name, describe(node)["states"]))
        except Exception:  # noqa: BLE001
            continue
        if len(lines) >= limit:
            break
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--role")
    parser.add_argument("--name")
    parser.add_argument("--state", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=10.0)
    options = parser.parse_args()
    deadline = time.monotonic() + options.timeout
    for state in options.state:
        if state not in STATES:
            raise SystemExit("atspi_probe: no state named %r" % state)
    app = application(options.pid, deadline)
    if app is None:
        print("atspi_probe: no application with pid %d on the accessibility bus" % options.pid, file=sys.stderr)
        return 1
    found = find(app, deadline, options.role, options.name, options.state)
    if not found:
        print("atspi_probe: nothing matched; the tree read:\n" + tree(app), file=sys.stderr)
        return 1
    print(json.dumps([describe(a) for a in found], ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
