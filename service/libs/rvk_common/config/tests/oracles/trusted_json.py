"""Prints json.dumps(list, separators=(",", ":"), ensure_ascii=False) of trusted devices.

Each argument is one device: hwid_hex,time,id_hex,name_hex,platform_hex (texts as UTF-8 hex).
"""
import json
import sys

devices = []
for arg in sys.argv[1:]:
    hwid, time, id_, name, platform = arg.split(",")
    devices.append({
        "hwid": list(bytes.fromhex(hwid)),
        "time": int(time),
        "id": bytes.fromhex(id_).decode(),
        "name": bytes.fromhex(name).decode(),
        "platform": bytes.fromhex(platform).decode(),
    })
sys.stdout.write(json.dumps(devices, separators=(",", ":"), ensure_ascii=False))
