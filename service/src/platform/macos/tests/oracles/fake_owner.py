#!/usr/bin/python3
"""A stand-in owner process for the virtual-display client's tests, installed as "service" beside a test's
executable path. It follows the steps in FAKE_OWNER_STEPS (JSON list) and records its arguments in
FAKE_OWNER_ARGV (a file) when set:
  {"write": text}     write the bytes of the text to standard output in one write
  {"sleep": seconds}
  {"show": id}        add display `id`, owned by this process, to the display-system state (gone when it ends)
  {"show_forever": id} add display `id` without an owner (it stays online after this process ends)
  {"hold": true}      read standard input until its end, then exit 0
  {"exit": status}
After the last step it holds as with "hold".
"""
import json
import os
import sys
import time


def add_display(display_id, owned):
    path = os.path.join(os.environ["VELMORA_STATE_DIR"], "display_system.json")
    with open(path, encoding="utf-8") as f:
        state = json.load(f)
    entry = {"id": display_id, "uuid": "FAKE-%d" % display_id, "online": True, "active": True, "bounds": [3000, 0, 0, 0],
             "modes": [{"id": 1, "width": 1920, "height": 1080, "pixel_width": 1920, "pixel_height": 1080}], "current": 1}
    if owned:
        entry["owner_pid"] = os.getpid()
    state.setdefault("displays", []).append(entry)
    temporary = path + ".fake"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.chmod(temporary, 0o666)
    os.rename(temporary, path)


def hold():
    while os.read(0, 4096):
        pass
    sys.exit(0)


def main():
    if os.environ.get("FAKE_OWNER_ARGV"):
        with open(os.environ["FAKE_OWNER_ARGV"], "w", encoding="utf-8") as f:
            json.dump(sys.argv[1:], f)
    for step in json.loads(os.environ.get("FAKE_OWNER_STEPS", "[]")):
        if "write" in step:
            os.write(1, step["write"].encode("utf-8"))
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "show" in step:
            add_display(step["show"], True)
        elif "show_forever" in step:
            add_display(step["show_forever"], False)
        elif "hold" in step:
            hold()
        elif "exit" in step:
            sys.exit(step["exit"])
    hold()


main()
