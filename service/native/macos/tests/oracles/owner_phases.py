#!/usr/bin/python3
"""Runs the virtual-display owner role and reports what it did, as a peer that knows only its JSON lines.

argv: state directory, optionally "--tty" (the owner's standard input is a terminal), then the owner's command line. Reads the phase lines until "owner_ready" or the end of the
output, looks at the shared state while the owner holds its display, closes the owner's standard input and waits.
Prints one JSON object: {"lines": [...parsed lines...], "raw": [...texts...], "status": N,
"held": [ids of online displays while held], "after": [ids after the exit]}.
"""
import json
import os
import subprocess
import sys


def online_ids(state_dir):
    try:
        with open(os.path.join(state_dir, "display_system.json"), encoding="utf-8") as f:
            state = json.load(f)
    except FileNotFoundError:
        return []
    ids = []
    for display in state.get("displays", []):
        pid = display.get("owner_pid")
        if pid is not None:
            try:
                with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                        continue
            except (FileNotFoundError, IndexError):
                continue
        if display.get("online", True):
            ids.append(display["id"])
    return ids


def main():
    state_dir, command = sys.argv[1], sys.argv[2:]
    if command[0] == "--tty":
        master, slave = os.openpty()
        owner = subprocess.Popen(command[1:], stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.close(slave)
        out = owner.stdout.read()
        status = owner.wait(timeout=30)
        os.close(master)
        print(json.dumps({"lines": [], "raw": [], "rest": out.decode("utf-8", "replace"), "status": status,
                          "held": [], "after": online_ids(state_dir)}))
        return
    owner = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines, raw = [], []
    for line in owner.stdout:
        text = line.decode("utf-8")
        raw.append(text)
        value = json.loads(text)
        lines.append(value)
        if value.get("phase") == "owner_ready":
            break
    held = online_ids(state_dir)
    owner.stdin.close()
    rest = owner.stdout.read()
    status = owner.wait(timeout=30)
    print(json.dumps({"lines": lines, "raw": raw, "rest": rest.decode("utf-8", "replace"), "status": status,
                      "held": held, "after": online_ids(state_dir)}))


main()
