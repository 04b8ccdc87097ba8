"""Prints what a screen reader sees of a running program as one JSON line: atspi_dump.py PID

Every showing accessible, depth first, as {"role", "name", "text", "length", "states", "box": [x, y, w, h], "parent"} (the
parent's index in the list, -1 for the application). Run where the program's accessibility bus is (under
host/tests/oracles/with_atspi.py, or with its DISPLAY and DBUS_SESSION_BUS_ADDRESS). Exits 1 when the program is not
on the bus within 20 s."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../host/tests/oracles"))
import atspi_probe  # noqa: E402
import pyatspi  # noqa: E402


def main():
    app = atspi_probe.application(int(sys.argv[1]), time.monotonic() + 20)
    if app is None:
        print("atspi_dump: no application with pid %s on the accessibility bus" % sys.argv[1], file=sys.stderr)
        return 1
    atspi_probe._fresh(app)
    nodes = []
    stack = [(app, -1)]
    while stack:
        node, parent = stack.pop()
        index = parent
        try:
            if node is not app:
                if not atspi_probe.matches(node, states=("showing",)):
                    continue
                box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                entry = atspi_probe.describe(node)
                entry.update(box=[box.x, box.y, box.width, box.height], parent=parent, length=atspi_probe.length_of(node))
                index = len(nodes)
                nodes.append(entry)
        except Exception:  # noqa: BLE001 - a widget that went away while being read
            continue
        stack.extend((child, index) for child in reversed(atspi_probe._children(node)))
    print(json.dumps(nodes, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
