"""Login prompts at the edges of their rules, written by Python's json: one JSON line per case with the prompt's
text, the mode the rules give it, the number of choices and whether a device block is kept."""
import json

PREFIX = "Velmora system login v2:"


def choices(n, id_len=3, label_len=5):
    return [{"id": ("%0*d" % (id_len, i))[-id_len:] if id_len else "", "label": "L" * label_len} for i in range(n)]


def prompt(body):
    return PREFIX + json.dumps(body, ensure_ascii=False)


def padded(total):
    """A password prompt whose whole text is exactly `total` characters long."""
    base = prompt({"mode": "password", "reason": ""})
    return prompt({"mode": "password", "reason": "", "pad": "x" * (total - len(base) - len(', "pad": ""'))})


DEVICE = {"nonce": "N" * 44, "account": "alice", "identity": "S-1-5-21-1"}
cases = [
    ("20000 characters", padded(20000), "password", 0, False),
    ("20001 characters", padded(20001), "unavailable", 0, False),
    ("1 choice", prompt({"mode": "select", "choices": choices(1)}), "unavailable", 0, False),
    ("2 choices", prompt({"mode": "select", "choices": choices(2)}), "select", 2, False),
    ("16 choices", prompt({"mode": "select", "choices": choices(16)}), "select", 16, False),
    ("17 choices", prompt({"mode": "select", "choices": choices(17)}), "unavailable", 0, False),
    ("256-character id", prompt({"mode": "select", "choices": choices(2, id_len=256)}), "select", 2, False),
    ("257-character id", prompt({"mode": "select", "choices": choices(2, id_len=257)}), "unavailable", 0, False),
    ("empty id", prompt({"mode": "select", "choices": [{"id": "", "label": "a"}, {"id": "b", "label": "b"}]}),
     "unavailable", 0, False),
    ("1024-character label", prompt({"mode": "select", "choices": choices(2, label_len=1024)}), "select", 2, False),
    ("1025-character label", prompt({"mode": "select", "choices": choices(2, label_len=1025)}), "unavailable", 0,
     False),
    ("repeated id", prompt({"mode": "select", "choices": [{"id": "a", "label": "x"}, {"id": "a", "label": "y"}]}),
     "unavailable", 0, False),
    ("choices of password mode ignored", prompt({"mode": "password", "choices": 5}), "password", 0, False),
    ("44-character nonce", prompt({"mode": "password", "device": DEVICE}), "password", 0, True),
    ("43-character nonce", prompt({"mode": "password", "device": dict(DEVICE, nonce="N" * 43)}), "password", 0,
     False),
    ("empty account", prompt({"mode": "password", "device": dict(DEVICE, account="")}), "password", 0, False),
    ("identity not S-1-", prompt({"mode": "password", "device": dict(DEVICE, identity="X-1-5")}), "password", 0,
     False),
    ("device outside password mode", prompt({"mode": "unavailable", "device": DEVICE}), "unavailable", 0, False),
    ("mode not a text", prompt({"mode": 1}), "unavailable", 0, False),
    ("rest not an object", PREFIX + json.dumps(["password"]), "unavailable", 0, False),
]
for name, text, mode, count, device in cases:
    print(json.dumps({"name": name, "text": text, "mode": mode, "choices": count, "device": device}))
