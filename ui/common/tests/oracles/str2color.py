"""Reference colours for texts read from standard input, one per line: str2color at alpha 127 and str2color2
with nothing in use, as hexadecimal ARGB, from the texts' UTF-16 code units as Python encodes them."""
import sys

PALETTE = [0xFFF44336, 0xFF4CAF50, 0xFF2196F3, 0xFFFF9800, 0xFF9C27B0, 0xFF9E9E9E,
           0xFF00BCD4, 0xFFCDDC39, 0xFF009688, 0xFFF48FB1, 0xFF3F51B5, 0xFF795548]
NAMES = ["red", "green", "blue", "orange", "purple", "grey", "cyan", "lime", "teal", "pink", "indigo", "brown"]


def units(text):
    data = text.encode("utf-16-le", "surrogatepass")
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


def str2color(text, alpha):
    h = 0
    for unit in units(text):
        h = unit + 31 * h  # Python integers never overflow; the low 24 bits are the same
    return ((h & 0xFFFFFF) & 0xFF7FFF) | (alpha << 24)


def str2color2(text):
    lower = text.lower()
    if lower in NAMES:
        return PALETTE[NAMES.index(lower)]
    if lower == "yellow":
        return 0xFFFFEB3B
    return PALETTE[sum(units(text)) % 12]


for line in sys.stdin.read().split("\n"):
    if line == "":
        continue
    print("%08X %08X" % (str2color(line, 127), str2color2(line)))
