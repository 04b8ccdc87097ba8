#!/usr/bin/python3
"""A curses program that reads the mouse: run in a terminal with TERM naming the report form, it shows READY, then
writes one line per mouse event to the file given ("x y NAMES"), shows how many it read, and ends on "q"."""
import curses
import sys

NAMES = ["BUTTON1_PRESSED", "BUTTON1_RELEASED", "BUTTON1_CLICKED", "BUTTON1_DOUBLE_CLICKED", "BUTTON2_PRESSED", "BUTTON3_PRESSED", "BUTTON4_PRESSED",
         "BUTTON5_PRESSED", "BUTTON_SHIFT", "BUTTON_CTRL", "BUTTON_ALT", "REPORT_MOUSE_POSITION"]


def main(screen):
    curses.mousemask(curses.ALL_MOUSE_EVENTS | curses.REPORT_MOUSE_POSITION)
    curses.mouseinterval(0)
    count = 0
    with open(sys.argv[1], "w") as out:
        screen.addstr(0, 0, "READY")
        screen.refresh()
        while True:
            key = screen.getch()
            if key == curses.KEY_MOUSE:
                try:
                    _, x, y, _, state = curses.getmouse()
                except curses.error:
                    continue
                names = [n for n in NAMES if hasattr(curses, n) and state & getattr(curses, n)]
                out.write("%d %d %s\n" % (x, y, "|".join(names)))
                out.flush()
                count += 1
                screen.addstr(1, 0, "EVENTS %d" % count)
                screen.refresh()
            elif key == ord("q"):
                out.write("END\n")
                return


curses.wrapper(main)
