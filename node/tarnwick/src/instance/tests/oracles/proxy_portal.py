#!/usr/bin/python3
"""Reads a node's TCP proxy through its management portal with python3-protobuf (over the node's schema set).

usage: proxy_portal.py SCHEMA_SET PORT entries    one line per entry: "STATE SRC DST"
       proxy_portal.py SCHEMA_SET PORT metric NAME the sum of the series of metric NAME in the Prometheus text"""
import ipaddress
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing",
                                "python"))
import tarnwick_rpc  # noqa: E402

SCHEMA = tarnwick_rpc.Schema(sys.argv[1])
client = tarnwick_rpc.Client(SCHEMA, int(sys.argv[2]))


def address(socket_addr):
    return "%s:%d" % (ipaddress.IPv4Address(socket_addr.ipv4.addr), socket_addr.port)


if sys.argv[3] == "entries":
    reply = client.call("api.instance.TcpProxyRpc", "list_tcp_proxy_entry", domain="tcp")
    states = SCHEMA("api.instance.TcpProxyEntry").DESCRIPTOR.fields_by_name["state"].enum_type
    for entry in reply.entries:
        print(states.values_by_number[entry.state].name, address(entry.src), address(entry.dst))
elif sys.argv[3] == "metric":
    from prometheus_client.parser import text_string_to_metric_families
    text = client.call("api.instance.StatsRpc", "get_prometheus_stats").prometheus_text
    total = 0
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            if sample.name in (sys.argv[4], sys.argv[4] + "_total"):
                total += sample.value
    print(int(total))
else:
    sys.exit("unknown command " + sys.argv[3])
