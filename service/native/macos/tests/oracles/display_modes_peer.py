#!/usr/bin/python3
"""Drives the display-modes helper as its caller does: one request line written, one reply line read.

argv: the helper's command line. Standard input: a JSON list of request texts (each written as is, newline
included when the text has one, input closed after one without; {"hex": "..."} for bytes that are not text).
Two further entries act instead of sending: {"stop_reading": true} closes the caller's end of the helper's output,
so later requests are written and their answers cannot be; {"edit": {"display": ID, "member": NAME, "value": V}}
changes that display in the stand-in's state (the directory VELMORA_STATE_DIR names) as another program would,
under the state's lock. After the last request (or when the helper stops answering) its input is closed and its
exit awaited. Prints one JSON object: {"replies": [texts], "canonical": [each reply is byte-equal to
json.dumps(sort_keys=True, separators=(",", ":")) of itself plus a newline], "status": N, "seconds": the time from
the close of its input to its exit}.
"""
import fcntl
import json
import os
import subprocess
import sys
import time


def edit_state(change):
    directory = os.environ["VELMORA_STATE_DIR"]
    with open(os.path.join(directory, "display_system.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        path = os.path.join(directory, "display_system.json")
        with open(path) as f:
            state = json.load(f)
        for display in state["displays"]:
            if display["id"] == change["display"]:
                display[change["member"]] = change["value"]
        temporary = path + ".peer.tmp"
        with open(temporary, "w") as f:
            json.dump(state, f)
        os.chmod(temporary, 0o666)
        os.replace(temporary, path)


def main():
    requests = json.load(sys.stdin)
    helper = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    replies, canonical = [], []
    reading = True
    for text in requests:
        if isinstance(text, dict) and "edit" in text:
            edit_state(text["edit"])
            continue
        if isinstance(text, dict) and text.get("stop_reading"):
            helper.stdout.close()
            reading = False
            continue
        try:
            data = bytes.fromhex(text["hex"]) if isinstance(text, dict) else text.encode("utf-8")
            helper.stdin.write(data)
            helper.stdin.flush()
            if not data.endswith(b"\n"):
                helper.stdin.close()  # a last line without its newline: the helper sees the end of its input
        except BrokenPipeError:
            break
        if not reading:
            continue
        line = helper.stdout.readline()
        if not line:
            break
        reply = line.decode("utf-8")
        replies.append(reply)
        canonical.append(reply == json.dumps(json.loads(reply), sort_keys=True, separators=(",", ":")) + "\n")
    closed_at = time.monotonic()
    try:
        if not helper.stdin.closed:
            helper.stdin.close()
    except BrokenPipeError:
        pass
    rest = helper.stdout.read() if reading else b""
    status = helper.wait(timeout=60)
    seconds = time.monotonic() - closed_at
    print(json.dumps({"replies": replies, "canonical": canonical, "rest": rest.decode("utf-8", "replace"),
                      "status": status, "seconds": seconds}))


main()
