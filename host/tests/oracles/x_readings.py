"""What the app oracles read back from the X server and the stand-in core: a window's fields as xwininfo prints them
(its place, size and map state) and the core's call log (PARLANE_CALL_LOG, one JSON object a line)."""
import json
import subprocess


def xwininfo(env, window):
    """The window's fields ("Absolute upper-left X", "Width", "Map State", ...) as texts; {} when xwininfo gives
    none (the window went away)."""
    out = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True, timeout=30).stdout
    fields = {}
    for line in out.splitlines():
        key, colon, value = line.strip().partition(":")
        if colon:
            fields[key] = value.strip()
    return fields


def number(fields, key):
    try:
        return int(fields[key])
    except (KeyError, ValueError):
        return None


def client_area(env, window):
    """The client area's absolute origin and size, (left, top, width, height); None when xwininfo gives none."""
    fields = xwininfo(env, window)
    area = tuple(number(fields, key) for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
    return None if None in area else area


def viewable(fields):
    """Whether the window of these fields is mapped and every parent too."""
    return fields.get("Map State") == "IsViewable"


def viewable_windows(env, title):
    """The ids of the viewable windows titled `title` exactly, in the order of the root's window tree."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True, timeout=30).stdout
    found = []
    for line in tree.splitlines():
        fields = line.split(None, 1)
        if len(fields) == 2 and fields[1].startswith('"' + title + '":') and viewable(xwininfo(env, fields[0])):
            found.append(fields[0])
    return found


def call_log(path):
    """Every call the core logged so far, in order ([] before the log exists)."""
    try:
        with open(path, encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.strip()]
    except OSError:
        return []


def calls(path, name):
    """The logged calls of the core's function `name`, in order."""
    return [entry for entry in call_log(path) if entry.get("fn") == name]
