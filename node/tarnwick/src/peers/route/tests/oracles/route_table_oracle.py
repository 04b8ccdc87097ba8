"""Checks the route's answers over a whole database against networkx and the ipaddress module.

Input (stdin), one database per block:
  case <my_peer_id>
  peer <id> <version> <avoids_relay 0|1> <ipv4 or -> [proxy text ...]
  conn <id> [connected id ...]
  cost <source> <target> <cost>             (links not listed cost 1)
  route <dst> <next> <len> <latency> <next_lc|-> <len_lc|-> <latency_lc|->
                                            (our route list: least hop, then least cost)
  self <next> <len> <latency> <next_lc> <len_lc> <latency_lc>
  owner4 <table 0|1> <address> <peer>       (our exact IPv4 owners per table)
  cidr <table 0|1> <network> <peer>         (our proxied networks per table)
  proxy <network>                           (our list of proxied networks, IPv4 then IPv6)
  lookup <address> <peer|->                 (our owner of an IPv4 address)
  end
Prints "ok <cases>" or one line per mismatch and exits 1.
"""
import ipaddress
import sys

import networkx as nx

PENALTY = 2147483647
PENALTY_HOPS = 2147483648


def parse(text):
    try:
        return ipaddress.ip_network(text, strict=True)
    except ValueError:
        return None


class Case:
    def __init__(self, me):
        self.me = me
        self.peers = {}      # id -> (version, avoids, ipv4, texts)
        self.conns = {}
        self.costs = {}
        self.routes = {}     # dst -> (least hop (next, len, lat), least cost (next, len, lat) or None)
        self.own = None
        self.owner4 = {0: {}, 1: {}}
        self.cidrs = {0: {}, 1: {}}
        self.proxy = []
        self.lookups = []


def graph_of(case):
    g = nx.DiGraph()
    nodes = {p for p, rec in case.peers.items() if rec[0] != 0}
    g.add_nodes_from(nodes)
    for p in nodes:
        for d in case.conns.get(p, []):
            if d in nodes:
                w = case.costs.get((p, d), 1) + (PENALTY if case.peers[p][1] else 0)
                g.add_edge(p, d, weight=w, hop=1 if w < PENALTY else PENALTY_HOPS)
    return g


def least_hop_subgraph(g, me):
    dist = nx.single_source_dijkstra_path_length(g, me, weight="hop")
    sub = nx.DiGraph()
    sub.add_nodes_from(g.nodes)
    for s, t, data in g.edges(data=True):
        if s in dist and t in dist and dist[s] + data["hop"] == dist[t]:
            sub.add_edge(s, t, **data)
    return sub


def check_hops(problems, tag, g, me, ours):
    """ours: dst -> (next, len, latency) for every reachable peer but me."""
    cost = nx.single_source_dijkstra_path_length(g, me, weight="weight")
    want = set(cost) - {me}
    if set(ours) != want:
        problems.append(f"{tag}: reachable {sorted(ours)} but networkx {sorted(want)}")
        return
    for dst, (nxt, length, latency) in ours.items():
        if latency != cost[dst] % PENALTY:
            problems.append(f"{tag}: {dst}: latency {latency}, least cost {cost[dst]}")
        fitting = [p for p in nx.all_shortest_paths(g, me, dst, weight="weight")
                   if p[1] == nxt and len(p) - 1 == length]
        if not fitting:
            problems.append(f"{tag}: {dst}: next hop {nxt} length {length} is on no least-cost path")


def check_owners(problems, tag, claims, lengths, ours, me):
    """claims: key -> claiming peers; lengths: peer -> path length in the table; ours: key -> owner."""
    if set(ours) != set(claims):
        problems.append(f"{tag}: keys {sorted(map(str, ours))} but claimed {sorted(map(str, claims))}")
        return
    for key, owner in ours.items():
        peers = claims[key]
        if me in peers:
            best = {me}
        else:
            least = min(lengths[p] for p in peers)
            best = {p for p in peers if lengths[p] == least}
        if owner not in best:
            problems.append(f"{tag}: {key} owned by {owner}, fewest hops among {sorted(peers)}: {sorted(best)}")


def check(case, problems, index):
    me = case.me
    g = graph_of(case)
    tag = f"case {index}"
    if me not in g:
        problems.append(f"{tag}: own node missing")
        return
    hop_table = {d: r[0] for d, r in case.routes.items()}
    cost_table = {d: r[1] for d, r in case.routes.items() if r[1] is not None}
    if len(cost_table) != len(hop_table):
        problems.append(f"{tag}: some routed peers have no least-cost entry")
    check_hops(problems, tag + " least hop", least_hop_subgraph(g, me), me, hop_table)
    check_hops(problems, tag + " least cost", g, me, cost_table)
    if case.own != ((me, 0, 0), (me, 0, 0)):
        problems.append(f"{tag}: own entries {case.own}")

    local = [n for n in (parse(t) for t in case.peers[me][3]) if n is not None]
    published = None
    for table, entries in ((0, hop_table), (1, cost_table)):
        lengths = {d: e[1] for d, e in entries.items()}
        lengths[me] = 0
        addr_claims, net_claims = {}, {}
        for p in lengths:
            _, _, ipv4, texts = case.peers[p]
            if ipv4 != "-":
                addr_claims.setdefault(ipaddress.ip_address(ipv4), set()).add(p)
            for text in texts:
                net = parse(text)
                if net is None:
                    continue
                if p != me and any(net.version == l.version and net.subnet_of(l) for l in local):
                    continue
                net_claims.setdefault(net, set()).add(p)
        ours4 = {ipaddress.ip_address(a): o for a, o in case.owner4[table].items()}
        check_owners(problems, f"{tag} table {table} addresses", addr_claims, lengths, ours4, me)
        oursn = {ipaddress.ip_network(n): o for n, o in case.cidrs[table].items()}
        check_owners(problems, f"{tag} table {table} networks", net_claims, lengths, oursn, me)
        if table == 0:
            published = oursn

    want_proxy = sorted({n for n, o in published.items() if o != me}, key=lambda n: (n.version, n.network_address, n.prefixlen))
    if [ipaddress.ip_network(p) for p in case.proxy] != want_proxy:
        problems.append(f"{tag}: proxy list {case.proxy} but want {[str(n) for n in want_proxy]}")

    for addr, owner in case.lookups:
        a = ipaddress.ip_address(addr)
        ours4 = {ipaddress.ip_address(k): v for k, v in case.owner4[0].items()}
        if a in ours4:
            want = ours4[a]
        else:
            covering = [n for n in published if n.version == 4 and a in n]
            want = published[max(covering, key=lambda n: n.prefixlen)] if covering else None
        got = None if owner == "-" else int(owner)
        if got != want:
            problems.append(f"{tag}: lookup {addr} gave {got}, want {want}")


def opt(v):
    return None if v == "-" else int(v)


def main():
    problems = []
    cases = 0
    case = None
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        kind, rest = parts[0], parts[1:]
        if kind == "case":
            case = Case(int(rest[0]))
        elif kind == "peer":
            case.peers[int(rest[0])] = (int(rest[1]), rest[2] == "1", rest[3], rest[4:])
        elif kind == "conn":
            case.conns[int(rest[0])] = [int(x) for x in rest[1:]]
        elif kind == "cost":
            case.costs[(int(rest[0]), int(rest[1]))] = int(rest[2])
        elif kind == "route":
            lc = None if rest[4] == "-" else (int(rest[4]), int(rest[5]), int(rest[6]))
            case.routes[int(rest[0])] = ((int(rest[1]), int(rest[2]), int(rest[3])), lc)
        elif kind == "self":
            v = [int(x) for x in rest]
            case.own = (tuple(v[0:3]), tuple(v[3:6]))
        elif kind == "owner4":
            case.owner4[int(rest[0])][rest[1]] = int(rest[2])
        elif kind == "cidr":
            case.cidrs[int(rest[0])][rest[1]] = int(rest[2])
        elif kind == "proxy":
            case.proxy.append(rest[0])
        elif kind == "lookup":
            case.lookups.append((rest[0], rest[1]))
        elif kind == "end":
            check(case, problems, cases)
            cases += 1
    if problems:
        print("\n".join(problems[:30]))
        sys.exit(1)
    print(f"ok {cases}")


main()
