#!/usr/bin/python3
"""Reads a node's peer and route lists through its portal (the probe prints JSON) and prints, as JSON, the routes'
hostnames with their peer ids and, per directly connected peer, the remote addresses of its connections.
Usage: direct_peers.py <tarnwick_portal_probe> <portal>. Exit 2 when the portal did not answer."""
import json
import subprocess
import sys

probe, portal = sys.argv[1], sys.argv[2]
p = subprocess.run([probe, portal, "peers", "routes"], capture_output=True, text=True, timeout=60)
if p.returncode != 0 or not p.stdout.strip():
    sys.stderr.write(p.stderr)
    sys.exit(2)
answer = json.loads(p.stdout)
routes = {r.get("hostname", ""): r.get("peer_id") for r in answer["routes"].get("routes", [])}
direct = {}
for info in answer["peers"].get("peer_infos", []):
    remotes = []
    for conn in info.get("conns", []):
        tunnel = conn.get("tunnel") or {}
        remote = tunnel.get("remote_addr") or {}
        remotes.append(remote.get("url", "") if isinstance(remote, dict) else str(remote))
    direct[str(info.get("peer_id"))] = remotes
print(json.dumps({"routes": routes, "direct": direct}))
