#!/usr/bin/python3
"""Sends the drag-out owner a request as its starter would, and reports its JSON lines.

argv: state directory, a JSON object {"request": {...}}, then the owner's command line. When the request has no
"target", it is resolved here from the shared state by the documented rules (the point scaled into the display's
bounds in points, the topmost normal window containing it), independently of the owner's own resolution.
Prints {"lines": [...], "status": N, "target": {...}}.
"""
import json
import math
import os
import subprocess
import sys

INVALID = "屏幕或落点已失效，请重新拖放。"


def current_mode(display):
    for mode in display.get("modes", []):
        if mode.get("id") == display.get("current"):
            return mode
    return None


def resolve(state, request):
    display = next((d for d in state.get("displays", []) if d.get("id") == request.get("display_id")), None)
    x, y = request.get("x"), request.get("y")
    width, height = request.get("width"), request.get("height")
    numbers = all(isinstance(v, (int, float)) for v in (x, y, width, height))
    if (display is None or not display.get("online", True) or not numbers or not math.isfinite(x)
            or not math.isfinite(y) or not width > 0 or not height > 0 or not 0 <= x < width or not 0 <= y < height):
        return {"error": INVALID}
    mode = current_mode(display)
    bx, by = display["bounds"][0], display["bounds"][1]
    bw, bh = mode["width"], mode["height"]
    point_x = x * bw / width + bx
    point_y = y * bh / height + by
    target = {"window": 0, "pid": 0, "point_x": point_x, "point_y": point_y, "display_bounds": [bx, by, bw, bh],
              "pixel_width": mode["pixel_width"], "pixel_height": mode["pixel_height"]}
    for window in state.get("windows", []):
        b = window.get("bounds")
        if window.get("layer", 0) != 0 or b is None:
            continue
        if b["X"] <= point_x < b["X"] + b["Width"] and b["Y"] <= point_y < b["Y"] + b["Height"]:
            target.update({"window": window["number"], "pid": window["pid"], "bounds": b})
            break
    return target


def main():
    state_dir, job, command = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3:]
    with open(os.path.join(state_dir, "display_system.json"), encoding="utf-8") as f:
        state = json.load(f)
    request = job["request"]
    if job.get("resolve_only"):
        print(json.dumps(resolve(state, request), ensure_ascii=False))
        return
    if isinstance(request, dict) and "target" not in request:
        request["target"] = resolve(state, request)
    text = request if isinstance(request, str) else json.dumps(request, ensure_ascii=False)
    done = subprocess.run(command, input=text.encode("utf-8"), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=30, check=False)
    lines = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]
    print(json.dumps({"lines": lines, "status": done.returncode, "target": request.get("target") if isinstance(request, dict) else None}, ensure_ascii=False))


main()
