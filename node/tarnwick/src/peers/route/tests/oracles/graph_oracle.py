"""Checks the route searches against networkx.

Input (stdin), one graph per block:
  graph <node_count> <start>
  edge <source> <target> <weight>          (repeated)
  hop <node> <distance>                     (our least-hop scores)
  cost <node> <score> <first_hop> <hops>    (our least-cost paths)
  end
Prints "ok <graphs>" or one line per mismatch and exits 1.
"""
import sys

import networkx as nx

PENALTY = 2147483647
PENALTY_HOPS = 2147483648


def check(n, start, edges, hops, costs, problems, index):
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    for s, t, w in edges:
        g.add_edge(s, t, weight=w, hop=PENALTY_HOPS if w >= PENALTY else 1)
    want_hops = nx.single_source_dijkstra_path_length(g, start, weight="hop")
    if want_hops != hops:
        problems.append(f"graph {index}: hop distances differ: networkx {sorted(want_hops.items())} ours {sorted(hops.items())}")
    want_cost = nx.single_source_dijkstra_path_length(g, start, weight="weight")
    ours_cost = {node: c[0] for node, c in costs.items()}
    if want_cost != ours_cost:
        problems.append(f"graph {index}: least costs differ: networkx {sorted(want_cost.items())} ours {sorted(ours_cost.items())}")
        return
    for node, (score, first_hop, length) in costs.items():
        if node == start:
            if (first_hop, length) != (start, 0):
                problems.append(f"graph {index}: start has path ({first_hop}, {length})")
            continue
        # Some least-cost path must start with our first hop and have our length.
        fitting = [p for p in nx.all_shortest_paths(g, start, node, weight="weight")
                   if p[1] == first_hop and len(p) - 1 == length]
        if not fitting:
            problems.append(f"graph {index}: node {node}: first hop {first_hop} length {length} is on no least-cost path")


def main():
    problems = []
    graphs = 0
    n = start = None
    edges, hops, costs = [], {}, {}
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        kind = parts[0]
        if kind == "graph":
            n, start = int(parts[1]), int(parts[2])
            edges, hops, costs = [], {}, {}
        elif kind == "edge":
            edges.append((int(parts[1]), int(parts[2]), int(parts[3])))
        elif kind == "hop":
            hops[int(parts[1])] = int(parts[2])
        elif kind == "cost":
            costs[int(parts[1])] = (int(parts[2]), int(parts[3]), int(parts[4]))
        elif kind == "end":
            check(n, start, edges, hops, costs, problems, graphs)
            graphs += 1
    if problems:
        print("\n".join(problems[:20]))
        sys.exit(1)
    print(f"ok {graphs}")


main()
