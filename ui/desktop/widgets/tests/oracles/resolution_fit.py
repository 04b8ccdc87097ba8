#!/usr/bin/python3
"""The window frame that shows a remote display whole: the largest scale of at most 1 at which the display plus the
window's chrome fits into the work area, centred where the window was and kept inside the work area.

Arguments: work left top width height, chrome width height, old frame left top width height, remote width height.
Prints the frame: left top width height (reals, repr)."""
import sys

wl, wt, ww, wh, cw, ch, fl, ft, fw, fh, rw, rh = (float(a) for a in sys.argv[1:13])
k = max(0.0, min(1.0, max(1.0, ww - cw) / rw, max(1.0, wh - ch) / rh))
width = rw * k + cw
height = rh * k + ch
left = min(max(fl + fw / 2 - width / 2, wl), wl + ww - width)
top = min(max(ft + fh / 2 - height / 2, wt), wt + wh - height)
print(repr(left), repr(top), repr(width), repr(height))
