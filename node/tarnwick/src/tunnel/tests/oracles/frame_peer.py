#!/usr/bin/python3
# An independent peer of the length-prefixed stream framing (u32 little-endian body length, then the body).
#   frame_peer.py MODE tcp HOST PORT | MODE unix PATH
# MODE:
#   too-long        send the prefix 2001 and nothing else, then wait until the other side closes
#   short           send the prefix 15
#   two-in-one      send two frames in one write
#   byte-at-a-time  send one frame one byte per write
#   body:N          send one frame with an N-byte body
#   read:N          read N frames and print "L from to type" for each (header fields little-endian)
#   cut:N           send one whole frame (from peer 3) and the first N bytes of a second one, then close
#   reset           send one whole frame (from peer 3), wait 0.3 s, then close with a reset (SO_LINGER 0)
import socket
import struct
import sys
import time


def connect(argv):
    if argv[0] == "tcp":
        s = socket.create_connection((argv[1], int(argv[2])))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    else:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(argv[1])
    return s


def frame(from_peer, body_len):
    header = struct.pack("<IIBBBBI", from_peer, 2, 1, 0, 1, 0, body_len - 16)
    body = header + bytes((i * 13) & 0xFF for i in range(body_len - 16))
    return struct.pack("<I", len(body)) + body


def wait_close(s):
    s.settimeout(20)
    try:
        while s.recv(4096):
            pass
    except OSError:
        pass


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise SystemExit("closed early")
        out += chunk
    return out


def main():
    mode, target = sys.argv[1], sys.argv[2:]
    s = connect(target)
    if mode == "too-long":
        s.sendall(struct.pack("<I", 2001))
        wait_close(s)
    elif mode == "short":
        s.sendall(struct.pack("<I", 15))
        wait_close(s)
    elif mode == "two-in-one":
        s.sendall(frame(1, 21) + frame(2, 30))
        wait_close(s)
    elif mode == "byte-at-a-time":
        for b in frame(7, 40):
            s.send(bytes([b]))
            time.sleep(0.002)
        wait_close(s)
    elif mode.startswith("body:"):
        s.sendall(frame(9, int(mode[5:])))
        wait_close(s)
    elif mode.startswith("cut:"):
        s.sendall(frame(3, 40) + frame(4, 40)[: int(mode[4:])])
    elif mode == "reset":
        s.sendall(frame(3, 40))
        time.sleep(0.3)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif mode.startswith("read:"):
        for _ in range(int(mode[5:])):
            (length,) = struct.unpack("<I", recv_exact(s, 4))
            body = recv_exact(s, length)
            frm, to, ptype = struct.unpack("<IIB", body[:9])
            print(length, frm, to, ptype, flush=True)
    s.close()


main()
