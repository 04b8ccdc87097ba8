#!/usr/bin/python3
"""The reference of the port-mapping benchmark: what the node does for a listener behind a UPnP gateway, done with
Debian's python3-miniupnpc: a search of 300 ms, the gateway chosen, one AddAnyPortMapping, and one STUN binding
request to the server given from the listener's port. Each iteration deletes its mapping afterwards, outside the
time taken. Prints the median seconds of one iteration."""
import argparse
import os
import socket
import statistics
import struct
import time

import miniupnpc

parser = argparse.ArgumentParser()
parser.add_argument("--stun", required=True)
parser.add_argument("--iterations", type=int, default=20)
args = parser.parse_args()
stun_host, stun_port = args.stun.split(":")


def once(local_port):
    upnp = miniupnpc.UPnP()
    upnp.discoverdelay = 300
    if upnp.discover() < 1:
        raise SystemExit("no device answered the search")
    upnp.selectigd()
    external = upnp.addanyportmapping(local_port, "UDP", upnp.lanaddr, local_port, "reference", "")
    stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stun.bind(("0.0.0.0", local_port))
    stun.settimeout(3)
    stun.sendto(struct.pack("!HHI12s", 1, 0, 0x2112A442, os.urandom(12)), (stun_host, int(stun_port)))
    stun.recvfrom(1024)
    stun.close()
    return upnp, external


times = []
for i in range(args.iterations):
    port = 41000 + i
    started = time.perf_counter()
    upnp, external = once(port)
    times.append(time.perf_counter() - started)
    upnp.deleteportmapping(external, "UDP")
print(statistics.median(times))
