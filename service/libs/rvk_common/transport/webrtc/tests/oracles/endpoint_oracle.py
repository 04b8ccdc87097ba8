"""Judges endpoint texts with Python's own base64 and json modules.

stdin: a JSON object {"bodies": [...], "json_texts": [...], "endpoints": [...]}.
stdout: a JSON object with one verdict list per input list:
  bodies     -> "ok" when the text is canonical padded standard Base64 of UTF-8, else "base64" or "utf8"
  json_texts -> [type, sdp] when the text is an accepted session description, else null
  endpoints  -> {"keys": [...], "type": ..., "sdp": ...} read from an endpoint this side wrote
"""
import base64
import binascii
import json
import sys

TYPES = {"offer", "pranswer", "answer", "rollback", "Unspecified"}


def body_verdict(body):
    try:
        raw = base64.b64decode(body, validate=True)
    except (binascii.Error, ValueError):
        return "base64"
    # b64decode ignores set bits after the last full byte; a canonical text re-encodes to itself.
    if base64.b64encode(raw).decode("ascii") != body:
        return "base64"
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        return "utf8"
    return "ok"


class Refused(Exception):
    pass


def refuse_constant(name):
    raise Refused(name)


def finite_float(text):
    # Our reader holds numbers as doubles and refuses one beyond their range, also in a skipped member.
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise Refused(text)
    return value


def pairs(items):
    return ("pairs", items)


def description(text):
    try:
        value = json.loads(text, object_pairs_hook=pairs, parse_constant=refuse_constant, parse_float=finite_float)
    except (ValueError, Refused, RecursionError):
        return None
    if isinstance(value, list):
        if len(value) != 2:
            return None
        kind, sdp = value
    elif isinstance(value, tuple) and value[0] == "pairs":
        items = value[1]
        names = [k for k, _ in items]
        if names.count("type") != 1 or names.count("sdp") != 1:
            return None
        found = dict(items)
        kind, sdp = found["type"], found["sdp"]
    else:
        return None
    if not isinstance(kind, str) or kind not in TYPES or not isinstance(sdp, str):
        return None
    try:
        sdp.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate escape
        return None
    return [kind, sdp]


def written(endpoint):
    assert endpoint.startswith("webrtc://"), endpoint
    raw = base64.b64decode(endpoint[len("webrtc://"):], validate=True)
    text = raw.decode("utf-8")
    items = json.loads(text, object_pairs_hook=lambda kv: kv)
    # Compact: what json.dumps writes without spaces and with the keys sorted by code point.
    compact = json.dumps(dict(items), separators=(",", ":"), ensure_ascii=False, sort_keys=True)
    found = dict(items)
    return {"keys": [k for k, _ in items], "type": found.get("type"), "sdp": found.get("sdp"),
            "compact": text == compact}


request = json.load(sys.stdin)
json.dump({
    "bodies": [body_verdict(b) for b in request.get("bodies", [])],
    "json_texts": [description(t) for t in request.get("json_texts", [])],
    "endpoints": [written(e) for e in request.get("endpoints", [])],
}, sys.stdout)
