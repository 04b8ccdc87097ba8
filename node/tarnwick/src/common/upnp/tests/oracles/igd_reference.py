#!/usr/bin/python3
"""The reference of the port-mapping benchmark, from Python's standard library alone: what the node does for a
listener behind a UPnP gateway, written plainly: an SSDP search answered by the gateway (up to 300 ms), the device
description read with xml.etree, one AddAnyPortMapping over http.client, and one STUN binding request to the
server given. Each iteration deletes its mapping afterwards, outside the time taken. Prints the median seconds of
one iteration."""
import argparse
import http.client
import os
import socket
import statistics
import struct
import time
import urllib.parse
import xml.etree.ElementTree as ET

parser = argparse.ArgumentParser()
parser.add_argument("--stun", required=True)
parser.add_argument("--iterations", type=int, default=20)
args = parser.parse_args()
stun_host, stun_port = args.stun.split(":")

SEARCH = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: "
          "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n")


def soap(location, control, service, action, arguments):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{service}">' + "".join(f"<{k}>{v}</{k}>" for k, v in arguments) +
            f"</u:{action}></s:Body></s:Envelope>")
    conn = http.client.HTTPConnection(location.hostname, location.port, timeout=2)
    conn.request("POST", control, body, {"Content-Type": 'text/xml; charset="utf-8"',
                                         "SOAPAction": f'"{service}#{action}"'})
    answer = conn.getresponse().read()
    conn.close()
    return answer


def once(local_port):
    search = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    search.settimeout(0.3)
    search.sendto(SEARCH.encode(), ("239.255.255.250", 1900))
    data, _ = search.recvfrom(2048)
    search.close()
    location = None
    for line in data.decode("latin-1").split("\r\n"):
        if line.lower().startswith("location:"):
            location = urllib.parse.urlsplit(line.split(":", 1)[1].strip())
    conn = http.client.HTTPConnection(location.hostname, location.port, timeout=2)
    conn.request("GET", location.path)
    root = ET.fromstring(conn.getresponse().read())
    conn.close()
    service = control = None
    for element in root.iter():
        if element.tag.endswith("}service"):
            kind = element.find("{urn:schemas-upnp-org:device-1-0}serviceType").text
            if kind.startswith("urn:schemas-upnp-org:service:WANIPConnection:"):
                service = kind
                control = element.find("{urn:schemas-upnp-org:device-1-0}controlURL").text
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.connect((location.hostname, location.port))
    internal = probe.getsockname()[0]
    probe.close()
    answer = soap(location, control, service, "AddAnyPortMapping",
                  [("NewRemoteHost", ""), ("NewExternalPort", local_port), ("NewProtocol", "UDP"),
                   ("NewInternalPort", local_port), ("NewInternalClient", internal), ("NewEnabled", "1"),
                   ("NewPortMappingDescription", "reference"), ("NewLeaseDuration", "300")])
    external = ET.fromstring(answer).find(".//NewReservedPort").text
    stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stun.bind(("0.0.0.0", local_port))
    stun.settimeout(3)
    stun.sendto(struct.pack("!HHI12s", 1, 0, 0x2112A442, os.urandom(12)), (stun_host, int(stun_port)))
    stun.recvfrom(1024)
    stun.close()
    return location, control, service, external


times = []
for i in range(args.iterations):
    port = 41000 + i
    started = time.perf_counter()
    location, control, service, external = once(port)
    times.append(time.perf_counter() - started)
    soap(location, control, service, "DeletePortMapping",
         [("NewRemoteHost", ""), ("NewExternalPort", external), ("NewProtocol", "UDP")])
print(statistics.median(times))
