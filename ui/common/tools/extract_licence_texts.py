#!/usr/bin/env python3
"""Writes the two published licence texts the about page ships (assets/velmora/).

LGPL-3.0 is Debian's /usr/share/common-licenses/LGPL-3, copied byte for byte. Debian keeps no AGPL-3.0 file among
its common licences; a full copy of the published text is the "License: AGPL-3" paragraph of
/usr/share/doc/fonts-urw-base35/copyright, unfolded as the machine-readable copyright format says (one leading space
taken off each line, a line holding only " ." is an empty line).

Usage: extract_licence_texts.py <out-dir>
"""
import pathlib
import sys

AGPL_SOURCE = pathlib.Path("/usr/share/doc/fonts-urw-base35/copyright")
LGPL_SOURCE = pathlib.Path("/usr/share/common-licenses/LGPL-3")


def licence_paragraph(text: str, name: str) -> str:
    lines = text.split("\n")
    for start, line in enumerate(lines):
        if line == "License: " + name:
            break
    else:
        raise SystemExit(f"no stand-alone 'License: {name}' paragraph")
    body = []
    for line in lines[start + 1:]:
        if not line.startswith(" "):
            break  # the paragraph ends at an empty line or the next field
        body.append("" if line == " ." else line[1:])
    return "\n".join(body) + "\n"


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    agpl = licence_paragraph(AGPL_SOURCE.read_text(encoding="utf-8"), "AGPL-3")
    (out / "Parlane-LICENSE.txt").write_text(agpl, encoding="utf-8")
    (out / "Tarnwick-LICENSE.txt").write_bytes(LGPL_SOURCE.read_bytes())


if __name__ == "__main__":
    main()
