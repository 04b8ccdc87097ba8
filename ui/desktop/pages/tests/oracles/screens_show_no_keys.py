"""Runs every screenshot tool of `make screenshots` under a virtual X server of its own, with the shown-text log on,
and fails on a text that is a translation key rather than a translated text, or that still holds a placeholder.

    screens_show_no_keys.py WITH_XVFB TOOL...

A text is taken for a key when it is one word of letters and digits joined by "-" or "_" with a lower-case letter
in it ("enable-2fa-title", "id_change_tip"; two words only with a key's ending, "logout-tip"), or holds a "{Name}" or "{}" placeholder. Widgets whose texts are
identifiers by design are named below. Each part of a text between commas, semicolons or colons is checked too."""
import json
import os
import re
import subprocess
import sys
import tempfile

KEY = re.compile(r"[A-Za-z][A-Za-z0-9]*(?:[-_][A-Za-z0-9{}]+)+")
PLACEHOLDER = re.compile(r"\{[A-Za-z_][A-Za-z0-9_]*\}|\{\}")
# Object names of widgets that show identifiers as they stand.
IDENTIFIER_WIDGETS = {
    "licenseSubtitle",  # a licence's SPDX identifier ("BSD-3-clause")
    "licensesParagraph",  # a licence's paragraph as the package's copyright file has it
    "licensePackage",  # a package's name ("nlohmann-json3-dev"), in the list and as the heading
    "licensesHeading",
    "FileBreadcrumbItem",  # a folder's name
}


# The endings of keys that join only two words ("logout-tip"); other two-word texts are English ("Read-only") or
# names ("lab-mac", "vlr-1").
KEY_ENDINGS = ("tip", "title", "desc", "label", "hint", "msg")


# A key may stand inside a sentence the screen builds around it (", setup_server_tip" after a status): each part
# between commas, semicolons or colons is checked on its own as well.
PARTS = re.compile(r"[,;:]\s+")


def looks_like_key(text):
    text = text.strip()
    if PLACEHOLDER.search(text):
        return True
    parts = [part for part in PARTS.split(text) if part]
    if parts != [text]:
        return any(looks_like_key(part) for part in parts)
    if not KEY.fullmatch(text) or not any(c.islower() for c in text):
        return False
    parts = re.split(r"[-_]", text)
    return "_" in text or len(parts) > 2 or parts[-1] in KEY_ENDINGS


def main():
    with_xvfb, tools = sys.argv[1], sys.argv[2:]
    if not tools:
        raise SystemExit("screens_show_no_keys: no screenshot tools given")
    found, failures = [], []
    with tempfile.TemporaryDirectory(prefix="velmora-shown-texts-") as work:
        for tool in tools:
            name = os.path.basename(tool)
            out = os.path.join(work, name)
            os.mkdir(out)
            log = os.path.join(work, name + ".jsonl")
            # A HOME of its own (the core keeps what a tool changes, such as a collapsed toolbar, under HOME), and
            # runtime and temporary folders of its own (the app's windows find each other's sockets there).
            private = {}
            for folder in ("home", "runtime", "tmp"):
                private[folder] = os.path.join(work, name + "." + folder)
                os.mkdir(private[folder], 0o700)
            env = dict(os.environ, VELMORA_SHOWN_TEXTS=log, QT_QPA_PLATFORM="xcb", HOME=private["home"],
                       XDG_RUNTIME_DIR=private["runtime"], TMPDIR=private["tmp"])
            env.pop("DISPLAY", None)
            run = subprocess.run([sys.executable, with_xvfb, "--screen", "1600x1000x24", tool, out], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
            if run.returncode != 0:
                failures.append(f"{name}: exit code {run.returncode}: {run.stderr.decode(errors='replace')[-2000:]}")
                continue
            if not os.path.exists(log) or os.path.getsize(log) == 0:
                failures.append(f"{name}: logged no text (the tool does not turn the shown-text log on)")
                continue
            count = 0
            with open(log, encoding="utf-8") as lines:
                for line in lines:
                    entry = json.loads(line)
                    count += 1
                    if entry["name"] in IDENTIFIER_WIDGETS:
                        continue
                    if looks_like_key(entry["text"]):
                        found.append(f"{name} [{entry['window']}] {entry['class']} '{entry['name']}': {entry['text']!r}")
            print(f"{name}: {count} texts", flush=True)
    for line in failures:
        print("FAILED " + line)
    for line in sorted(set(found)):
        print("KEY " + line)
    return 1 if failures or found else 0


if __name__ == "__main__":
    sys.exit(main())
