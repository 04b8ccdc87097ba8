#!/usr/bin/python3
"""Oracles for the terminal emulator.

record SCENARIO DIR   runs the scenario's commands in bash on a pty of 80x24 (TERM=xterm-256color) and writes
                      what the pty gave to DIR/SCENARIO.out (and, for an interactive program, the part up to its
                      first full screen to DIR/SCENARIO.mid)
pyte FILE COLS ROWS   reads the emulator's screen (JSON on stdin) and compares it with python3-pyte's screen after
                      the same bytes; prints each difference, exits 1 when there is one
tmux FILE COLS ROWS   plays the bytes in a tmux pane of that size on a server of its own and prints its screen and
                      cursor as JSON (for what pyte lacks: the alternate screen)
"""
import json
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import fcntl
import termios
import time
import unicodedata

SCENARIOS = {
    "colours": r"""
printf '\e[1mbold\e[0m \e[3mitalic\e[23m \e[4munder\e[24m \e[7mrev\e[27m \e[9mstrike\e[0m\n'
for c in 1 2 3 4 5 6 7; do tput setaf $c; printf 'fg%s ' $c; tput setab $((7-c)); printf 'bg '; tput sgr0; done; echo
printf '\e[38;5;196m196\e[38;5;46m 46\e[48;5;240m 240\e[0m \e[38;2;12;34;56mrgb\e[0m\n'
mkdir -p "$WORK/d/sub dir" "$WORK/d/-dash"; : > "$WORK/d/plain"; : > "$WORK/d/exe"; chmod +x "$WORK/d/exe"
ln -sf plain "$WORK/d/link"; ln -sf missing "$WORK/d/dangling"; : > "$WORK/d/中文名"
cd "$WORK/d" && ls --color=always -1 && ls --color=always
""",
    "cjk": r"""
printf 'x中文字符和한국어 텍스트 그리고 日本語のテキストが行の端で折り返される長い行です。全角ＡＢＣ\n'
printf 'cafe\xcc\x81 re\xcc\x81sume\xcc\x81 na\xc3\xafve \xf0\x9f\x98\x80 emoji\n'
printf '%s' 'abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxy'; printf '中x\n'
""",
    "cursor": r"""
clear
tput cup 5 10; printf 'at 5,10'; tput cup 0 0; printf 'home'; tput cup 23 70; printf 'corner'
tput cup 10 0; printf 'erase this line tail'; tput cup 10 5; tput el
tput cup 12 0; printf 'XXXXXXXXXXXXXXXXXXXX'; tput cup 12 3; tput ich 4; printf 'ins'; tput cup 12 15; tput dch 2
tput cup 14 0; printf 'line14'; tput cup 15 0; printf 'line15'; tput cup 14 0; tput il 1; printf 'new14'
tput cup 16 0; tput dl 1; tput cup 3 3; tput sc; tput cup 20 20; printf 'away'; tput rc; printf 'back'
tput cup 7 0; printf 'a\tb\tc\td'; tput cup 8 0; printf 'wrap at eighty %066d' 0; printf 'next'
tput cup 18 0
""",
    "clear": r"""
seq 1 100
clear
printf 'after clear\n'
seq 1 5
""",
    "scroll": r"""
clear
for i in $(seq 1 24); do printf 'row %02d\n' $i; done
printf '\e[5;15r'
tput cup 14 0
for i in $(seq 1 7); do printf '\nscrolled %d' $i; done
tput cup 4 0; printf '\eM\eMrev'
printf '\e[r'; tput cup 22 0; printf 'bottom'
""",
    "longlines": r"""
seq 1 40 | paste -sd' '
printf '%0300d\n' 7
for i in $(seq 1 60); do printf 'l%d ' $i; done; echo
""",
    "margins": r"""
printf '%s' 'abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzab'; printf '中文\n'
printf '%079d' 0; printf '한\n'
for i in $(seq 1 20); do printf 'row %02d\n' $i; done
printf '\e[3;10r\e[2S\e[3;1Hregion\e[1T\e[r\e[20;1H\e[2S'
""",
    "less": r"""
seq -f 'less line %g' 1 10 > "$WORK/less.txt"
printf 'before less\n'
less "$WORK/less.txt"
printf 'after less\n'
""",
}

INTERACTIVE = {"less": (b"(END)", b"q")}


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def record(name, folder):
    script = SCENARIOS[name]
    env = {"PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
           "WORK": folder, "HOME": folder, "LESS": "", "LESSHISTFILE": "-"}
    pid, fd = pty.fork()
    if pid == 0:
        os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-c", "stty cols 80 rows 24; " + script], env)
    set_size(fd, 24, 80)
    out = bytearray()
    mid = None
    waiting = INTERACTIVE.get(name)
    deadline = time.monotonic() + 20
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, signal.SIGKILL)
            raise SystemExit("scenario %s did not finish in 20 s" % name)
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if waiting and mid is None and waiting[0] in out:
            mid = bytes(out)
            os.write(fd, waiting[1])
    os.waitpid(pid, 0)
    with open(os.path.join(folder, name + ".out"), "wb") as f:
        f.write(out)
    if waiting:
        if mid is None:
            raise SystemExit("scenario %s never showed %r" % (name, waiting[0]))
        with open(os.path.join(folder, name + ".mid"), "wb") as f:
            f.write(mid)


def canonical_colour(value):
    import pyte.graphics as g
    if value == "default":
        return "d"
    names = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "white"]
    if value in names:
        return "p%d" % names.index(value)
    if value in g.FG_BG_256:
        # The 256-colour form gives hex; the first 16 entries repeat in the cube, the code said the later one.
        return "p%d" % (len(g.FG_BG_256) - 1 - g.FG_BG_256[::-1].index(value))
    return "#" + value


def compare_pyte(path, cols, rows):
    import pyte
    screen = pyte.Screen(cols, rows)
    stream = pyte.ByteStream(screen)
    with open(path, "rb") as f:
        stream.feed(f.read())
    ours = json.load(sys.stdin)
    problems = []
    for y in range(rows):
        line = screen.buffer[y]
        for x in range(cols):
            theirs = line[x]
            mine = ours["rows"][y][x]
            t_data = unicodedata.normalize("NFC", theirs.data)
            m_data = unicodedata.normalize("NFC", mine["data"])
            if t_data != m_data:
                problems.append("row %d col %d: pyte %r, emulator %r" % (y, x, t_data, m_data))
                continue
            t_bg = canonical_colour(theirs.bg)
            if t_data in (" ", ""):
                if t_bg != mine["bg"] and not (t_data == "" ):
                    problems.append("row %d col %d (blank): bg pyte %s, emulator %s" % (y, x, t_bg, mine["bg"]))
                continue
            t = (canonical_colour(theirs.fg), t_bg, theirs.bold, theirs.italics, theirs.underscore, theirs.reverse,
                 theirs.strikethrough)
            m = (mine["fg"], mine["bg"], mine["bold"], mine["italics"], mine["underscore"], mine["reverse"],
                 mine["strikethrough"])
            if t != m:
                problems.append("row %d col %d %r: pyte %s, emulator %s" % (y, x, t_data, t, m))
    t_cursor = [screen.cursor.x, screen.cursor.y, not screen.cursor.hidden]
    if t_cursor != ours["cursor"]:
        problems.append("cursor: pyte %s, emulator %s" % (t_cursor, ours["cursor"]))
    for p in problems[:40]:
        print(p)
    if problems:
        print("%d differences" % len(problems))
        print("pyte screen:")
        for line in screen.display:
            print("|" + line + "|")
    return 1 if problems else 0


def show_tmux(path, cols, rows):
    sock = "velmora-te-%d" % os.getpid()
    base = ["tmux", "-L", sock, "-f", "/dev/null"]
    channel = "played-%d" % os.getpid()
    env = dict(os.environ, TERM="xterm-256color", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("TMUX", None)
    play = "stty raw -echo; cat %s; tmux -L %s wait-for -S %s; exec sleep 1000" % (
        subprocess.list2cmdline([path]), sock, channel)
    try:
        subprocess.run(base + ["new-session", "-d", "-x", str(cols), "-y", str(rows), play], env=env, check=True)
        subprocess.run(base + ["set-option", "-g", "status", "off"], env=env, check=True)
        subprocess.run(["timeout", "20"] + base + ["wait-for", channel], env=env, check=True)
        text = subprocess.run(base + ["capture-pane", "-p", "-N"], env=env, check=True,
                              capture_output=True).stdout.decode()
        cursor = subprocess.run(base + ["display-message", "-p", "#{cursor_x},#{cursor_y}"], env=env, check=True,
                                capture_output=True).stdout.decode().strip()
    finally:
        subprocess.run(base + ["kill-server"], env=env, capture_output=True)
    lines = text.split("\n")[:rows]
    x, y = (int(v) for v in cursor.split(","))
    print(json.dumps({"lines": [l.rstrip(" ") for l in lines], "cursor": [x, y]}))
    return 0


def main():
    what = sys.argv[1]
    if what == "record":
        record(sys.argv[2], sys.argv[3])
        return 0
    if what == "pyte":
        return compare_pyte(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    if what == "tmux":
        return show_tmux(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    if what == "list":
        print("\n".join(SCENARIOS))
        return 0
    raise SystemExit("unknown command " + what)


if __name__ == "__main__":
    sys.exit(main())
