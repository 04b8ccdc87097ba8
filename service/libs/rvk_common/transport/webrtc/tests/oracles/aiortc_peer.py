"""An aiortc peer for the interop tests: answers or offers one data channel and echoes every message on it.

usage: aiortc_peer.py answer|offer IN_FILE OUT_FILE STOP_FILE [SEND_FILE]
  answer: reads the offer endpoint from IN_FILE, writes its answer endpoint to OUT_FILE
  offer:  writes its offer endpoint to OUT_FILE (channel "bootstrap"), reads the answer endpoint from IN_FILE
  SEND_FILE: a JSON list of messages, each {"hex": bytes in hex} or {"text": a text}; they are sent once the
  channel is open, in order, and nothing is echoed. An entry {"close": "channel"} or {"close": "peer"} closes the
  data channel or the whole peer connection at that point; nothing after it is sent
The endpoint texts are "webrtc://" + Base64 of {"sdp": ..., "type": ...}. It runs until STOP_FILE exists (then
closes the peer connection) or 60 s passed, and prints one JSON line of what it saw (the
first 64 messages received as [first byte, length]).
"""
import asyncio
import base64
import json
import os
import sys
import logging
if os.environ.get("WEBRTC_DEBUG"):  # shows aiortc's own log
    logging.basicConfig(level=logging.DEBUG)

from aiortc import RTCPeerConnection, RTCSessionDescription


def encode(description):
    text = json.dumps({"sdp": description.sdp, "type": description.type})
    return "webrtc://" + base64.b64encode(text.encode()).decode()


def decode(endpoint):
    value = json.loads(base64.b64decode(endpoint[len("webrtc://"):], validate=True))
    return RTCSessionDescription(sdp=value["sdp"], type=value["type"])


async def wait_for_file(path, seconds=30):
    for _ in range(seconds * 100):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path) as f:
                return f.read().strip()
        await asyncio.sleep(0.01)
    raise TimeoutError(path)


def write(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


async def main():
    role, in_path, out_path, stop_path = sys.argv[1:5]
    to_send = None
    if len(sys.argv) > 5:
        with open(sys.argv[5]) as f:
            to_send = json.load(f)
    pc = RTCPeerConnection()
    seen = {"messages": 0, "bytes": 0, "channels": []}

    def serve(channel):
        seen["channels"].append({"label": channel.label, "ordered": channel.ordered})
        if to_send is not None:
            def send_all():
                for message in to_send:
                    seen["sent"] = seen.get("sent", 0) + 1
                    if message.get("close") == "channel":
                        channel.close()
                        return
                    if message.get("close") == "peer":
                        asyncio.ensure_future(pc.close())
                        return
                    channel.send(bytes.fromhex(message["hex"]) if "hex" in message else message["text"])
            if channel.readyState == "open":
                send_all()
            else:
                channel.on("open", send_all)
            return

        @channel.on("message")
        def on_message(message):
            seen["messages"] += 1
            seen["bytes"] += len(message)
            seen["largest"] = max(seen.get("largest", 0), len(message))
            # Each message as it arrived: its first byte (the fragment header) and its length.
            if len(seen.setdefault("fragments", [])) < 64:
                seen["fragments"].append([message[0] if len(message) > 0 else None, len(message)])
            channel.send(message)

    if role == "answer":
        pc.on("datachannel", serve)
        await pc.setRemoteDescription(decode(await wait_for_file(in_path)))
        await pc.setLocalDescription(await pc.createAnswer())
        write(out_path, encode(pc.localDescription))
    else:
        serve(pc.createDataChannel("bootstrap"))
        await pc.setLocalDescription(await pc.createOffer())
        write(out_path, encode(pc.localDescription))
        await pc.setRemoteDescription(decode(await wait_for_file(in_path)))

    for _ in range(6000):
        if os.path.exists(stop_path):
            break
        await asyncio.sleep(0.01)
    seen["sctp_max_message_size"] = pc.sctp.getCapabilities().maxMessageSize if pc.sctp else None
    # The largest message it received: every fragment must stay within its limit.
    seen["local_sdp_max_message_size"] = [
        line.split(":", 1)[1] for line in pc.localDescription.sdp.splitlines() if line.startswith("a=max-message-size:")
    ]
    seen["state"] = pc.connectionState
    await pc.close()
    print(json.dumps(seen), flush=True)


asyncio.run(main())
