"""Incoming-connection history files as Debian's Python sees them.

make DIR        : writes the fixtures into DIR: files by python3-toml and python3-tomli-w (records as an array
                  of tables and as an inline array) and hand-written ones; prints their names, one a line.
expect FILE     : prints what the history answer must be for FILE: tomllib plus the record schema, as compact
                  JSON; "[]" where tomllib or the schema refuses the file. The first line says "refused" or "read".
"""
import json
import os
import sys
import tomllib

import toml
import tomli_w

RECORDS = [
    {"address": "10.0.0.2:21118", "name": "Studio \"Mac\"", "platform": "Mac OS", "time": 1700000000,
     "controller_key": "ck1"},
    {"address": "[fe80::1]:21118", "name": "zoë's 💻", "platform": "Linux", "time": 0},
    {"address": "a\tb\\c", "name": "", "platform": "Windows", "time": 9223372036854775807,
     "controller_key": ""},
]

TEXT_KEYS = ("address", "name", "platform")


def schema(doc):
    """The records as the answer lists them, or None where a reader must refuse the file."""
    records = doc.get("records", [])
    if not isinstance(records, list):
        return None
    out = []
    for record in records:
        if not isinstance(record, dict):
            return None
        for key in TEXT_KEYS:
            if not isinstance(record.get(key), str):
                return None
        t = record.get("time")
        if type(t) is not int or t < 0:
            return None
        key = record.get("controller_key", "")
        if not isinstance(key, str):
            return None
        out.append({"address": record["address"], "name": record["name"], "platform": record["platform"],
                    "time": t, "controller_key": key})
    return out


def make(directory):
    files = {}
    files["toml-tables.toml"] = toml.dumps({"records": RECORDS})
    files["tomli-w-tables.toml"] = tomli_w.dumps({"records": RECORDS})
    inline = "records = [\n" + ",\n".join(
        "  {" + ", ".join("%s = %s" % (k, tomli_w.dumps({"v": v})[4:].strip()) for k, v in r.items()) + "}"
        for r in RECORDS) + "\n]\n"
    files["inline-array.toml"] = inline
    files["extra-keys.toml"] = tomli_w.dumps({"version": 3, "owner": {"x": 1},
                                              "records": [dict(RECORDS[0], extra="skip me", n=2)]})
    files["bom.toml"] = "\ufeff" + tomli_w.dumps({"records": RECORDS[:1]})
    files["duplicate-key.toml"] = ('[[records]]\naddress = "a"\naddress = "b"\nname = "n"\nplatform = "p"\n'
                                   'time = 1\n')
    files["duplicate-elsewhere.toml"] = ('[owner]\nx = 1\nx = 2\n[[records]]\naddress = "a"\nname = "n"\n'
                                         'platform = "p"\ntime = 1\n')
    files["time-negative.toml"] = '[[records]]\naddress = "a"\nname = "n"\nplatform = "p"\ntime = -1\n'
    files["time-float.toml"] = '[[records]]\naddress = "a"\nname = "n"\nplatform = "p"\ntime = 1.5\n'
    files["time-missing.toml"] = '[[records]]\naddress = "a"\nname = "n"\nplatform = "p"\n'
    files["time-text.toml"] = '[[records]]\naddress = "a"\nname = "n"\nplatform = "p"\ntime = "1"\n'
    files["key-not-text.toml"] = ('[[records]]\naddress = "a"\nname = "n"\nplatform = "p"\ntime = 1\n'
                                  'controller_key = 5\n')
    files["records-not-array.toml"] = 'records = "x"\n'
    files["records-of-numbers.toml"] = 'records = [1, 2]\n'
    files["no-records.toml"] = 'other = 1\n'
    files["empty.toml"] = ''
    files["two-same.toml"] = tomli_w.dumps({"records": [RECORDS[0], RECORDS[0]]})
    files["bad-syntax.toml"] = '[[records]\naddress = "secret-address"\n'
    for name, text in files.items():
        with open(os.path.join(directory, name), "w", encoding="utf-8") as out:
            out.write(text)
        print(name)


def expect(path):
    raw = open(path, "rb").read()
    try:
        doc = tomllib.loads(raw.decode("utf-8-sig"))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError):
        print("refused")
        print("[]")
        return
    records = schema(doc)
    print("refused" if records is None else "read")
    print(json.dumps(records or [], separators=(",", ":"), ensure_ascii=False))


if sys.argv[1] == "make":
    make(sys.argv[2])
else:
    expect(sys.argv[2])
