"""Debian's Chromium (headless) as a WebRTC peer for the interop tests, driven over the DevTools protocol.

usage: chromium_peer.py answer|answer-tampered|offer|offer-extra DIR
The page chromium/peer.html is served by `python3 -m http.server` on this namespace's loopback. Files in DIR:
  offer, answer        the endpoint texts ("webrtc://" + Base64 of {"sdp": ..., "type": ...})
  peer.candidates      the page's candidates, one JSON text a line, then "end"
  ours.candidates      ours, the same way; each line is given to the page's addIceCandidate as it is
  stop                 once it exists, the page's report is printed as one JSON line and Chromium ends
answer: reads DIR/offer, writes DIR/answer; offer: writes DIR/offer (channel "bootstrap"), reads DIR/answer.
answer-tampered: the answer's a=fingerprint has one digit changed. offer-extra: once "bootstrap" is open the page
also opens a second ordered channel ("second") and an unordered one ("loose").
Gives up after 60 s.
"""
import asyncio
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))


def encode(kind, sdp):
    text = json.dumps({"sdp": sdp, "type": kind})
    return "webrtc://" + base64.b64encode(text.encode()).decode()


def decode(endpoint):
    return json.loads(base64.b64decode(endpoint[len("webrtc://"):], validate=True))


def write(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


async def wait_for_file(path, until=None, seconds=40):
    for _ in range(seconds * 100):
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text and (until is None or until in text):
                return text
        await asyncio.sleep(0.01)
    raise TimeoutError(path)


def tamper_fingerprint(sdp):
    lines = sdp.split("\r\n")
    for i, line in enumerate(lines):
        if line.startswith("a=fingerprint:"):
            last = line[-1]
            lines[i] = line[:-1] + ("0" if last != "0" else "1")
            return "\r\n".join(lines)
    raise ValueError("no a=fingerprint line")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def evaluate(self, expression):
        self.next_id += 1
        ident = self.next_id
        await self.ws.send(json.dumps({"id": ident, "method": "Runtime.evaluate",
                                       "params": {"expression": expression, "awaitPromise": True,
                                                  "returnByValue": True}}))
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") != ident:
                continue
            result = reply.get("result", {})
            if "exceptionDetails" in result:
                raise RuntimeError("page: " + json.dumps(result["exceptionDetails"])[:2000])
            return result.get("result", {}).get("value")


async def page_target(port, deadline):
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as reply:
                for target in json.load(reply):
                    if target.get("type") == "page" and target.get("url", "").endswith("peer.html"):
                        return target["webSocketDebuggerUrl"]
        except OSError:
            pass
        await asyncio.sleep(0.1)
    raise TimeoutError("no DevTools page target")


async def drive(role, folder, page):
    for _ in range(200):
        if await page.evaluate("typeof answerOffer") == "function":
            break
        await asyncio.sleep(0.05)
    if role.startswith("answer"):
        offer = decode(await wait_for_file(os.path.join(folder, "offer")))
        sdp = await page.evaluate("answerOffer(%s)" % json.dumps(offer["sdp"]))
        if role == "answer-tampered":
            sdp = tamper_fingerprint(sdp)
        write(os.path.join(folder, "answer"), encode("answer", sdp))
    else:
        sdp = await page.evaluate("makeOffer(%s)" % ("true" if role == "offer-extra" else "false"))
        write(os.path.join(folder, "offer"), encode("offer", sdp))
        answer = decode(await wait_for_file(os.path.join(folder, "answer")))
        await page.evaluate("acceptAnswer(%s)" % json.dumps(answer["sdp"]))
    theirs = json.loads(await page.evaluate("localCandidates()"))
    write(os.path.join(folder, "peer.candidates"), "".join(c + "\n" for c in theirs) + "end\n")
    ours = await wait_for_file(os.path.join(folder, "ours.candidates"), until="end\n")
    for line in ours.splitlines():
        if line and line != "end":
            await page.evaluate("addCandidate(%s)" % json.dumps(line))
    await wait_for_file(os.path.join(folder, "stop"), seconds=60)
    print(await page.evaluate("report()"), flush=True)


async def main():
    role, folder = sys.argv[1:3]
    http_port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(http_port), "--bind", "127.0.0.1",
                               "--directory", os.path.join(HERE, "chromium")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    devtools_port = free_port()
    profile = os.path.join(folder, "profile")
    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=" + profile, "--remote-debugging-port=%d" % devtools_port,
         "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
         "http://127.0.0.1:%d/peer.html" % http_port],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "chromium.err"), "w"),
        # Its temporary folder too: the browser leaves its singleton folder there when it is stopped.
        env=dict(os.environ, HOME=folder, TMPDIR=folder))
    try:
        url = await page_target(devtools_port, time.monotonic() + 30)
        async with websockets.connect(url, max_size=None) as ws:
            await asyncio.wait_for(drive(role, folder, Page(ws)), 90)
    finally:
        browser.terminate()
        server.terminate()
        try:
            browser.wait(5)
        except subprocess.TimeoutExpired:
            browser.kill()
        server.wait(5)


asyncio.run(main())
