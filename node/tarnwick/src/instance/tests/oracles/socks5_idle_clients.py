"""Opens COUNT connections to a SOCKS5 server that send nothing, writes READY_FILE once all are connected, and
keeps them until STOP_FILE exists (at most 60 s).

socks5_idle_clients.py HOST PORT COUNT READY_FILE STOP_FILE
"""
import os
import socket
import sys
import time

host, port, count, ready, stop = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
held = [socket.create_connection((host, port), timeout=30) for _ in range(count)]
with open(ready + ".tmp", "w") as f:
    f.write("open")
os.rename(ready + ".tmp", ready)
deadline = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < deadline:
    time.sleep(0.05)
