#!/usr/bin/python3
"""Drives the display-modes helper as its caller does: one request line written, one reply line read.

argv: the helper's command line. Standard input: a JSON list of request texts (each written as is, newline
included when the text has one, input closed after one without; {"hex": "..."} for bytes that are not text). After the last request (or when the helper stops answering) its input is closed
and its exit awaited. Prints one JSON object: {"replies": [texts], "canonical": [each reply is byte-equal to
json.dumps(sort_keys=True, separators=(",", ":")) of itself plus a newline], "status": N}.
"""
import json
import subprocess
import sys


def main():
    requests = json.load(sys.stdin)
    helper = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    replies, canonical = [], []
    for text in requests:
        try:
            data = bytes.fromhex(text["hex"]) if isinstance(text, dict) else text.encode("utf-8")
            helper.stdin.write(data)
            helper.stdin.flush()
            if not data.endswith(b"\n"):
                helper.stdin.close()  # a last line without its newline: the helper sees the end of its input
        except BrokenPipeError:
            break
        line = helper.stdout.readline()
        if not line:
            break
        reply = line.decode("utf-8")
        replies.append(reply)
        canonical.append(reply == json.dumps(json.loads(reply), sort_keys=True, separators=(",", ":")) + "\n")
    try:
        if not helper.stdin.closed:
            helper.stdin.close()
    except BrokenPipeError:
        pass
    rest = helper.stdout.read()
    status = helper.wait(timeout=60)
    print(json.dumps({"replies": replies, "canonical": canonical, "rest": rest.decode("utf-8", "replace"),
                      "status": status}))


main()
