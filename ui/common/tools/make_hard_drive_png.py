#!/usr/bin/python3
"""Writes the file manager's hard-drive picture: 200 by 200, 8-bit palette, one dark colour at sixteen levels of
opacity (the file list tints it), as the Base64 text the program keeps. Run it to make the text again:
    python3 ui/common/tools/make_hard_drive_png.py > /tmp/drive.b64
"""
import base64
import struct
import sys
import zlib

SIZE = 200
LEVELS = 16
SUB = 4  # samples per pixel side


def inside_rounded(x, y, left, top, right, bottom, radius):
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def covered(x, y):
    # The drive's body with a band across its lower part; the slot and the light are left open.
    if not inside_rounded(x, y, 20, 52, 180, 148, 18):
        return False
    if 112 <= y <= 116 and 34 <= x <= 166:
        return False  # the seam between the cover and the front
    if inside_rounded(x, y, 136, 124, 150, 138, 7):
        return False  # the activity light
    if 126 <= y <= 136 and 40 <= x <= 100 and (int(x) - 40) % 12 < 6:
        return False  # the vents
    return True


def pixels():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            hits = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    if covered(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB):
                        hits += 1
            row.append(round(hits * (LEVELS - 1) / (SUB * SUB)))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png():
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0)
    palette = b"".join(bytes((0x30, 0x30, 0x30)) for _ in range(LEVELS))
    alpha = bytes(round(i * 255 / (LEVELS - 1)) for i in range(LEVELS))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", palette) + chunk(b"tRNS", alpha) +
            chunk(b"IDAT", zlib.compress(pixels(), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    sys.stdout.write(base64.b64encode(png()).decode("ascii") + "\n")
