#!/usr/bin/python3
"""A scripted home gateway for the port-mapping tests, from Python's standard library alone: SSDP answers on
239.255.255.250:1900, a device description and a SOAP control endpoint over http.server (requests read with
xml.etree), and a NAT-PMP server on port 5351 (datagrams laid out with struct). Every request it gets is written
as one JSON line to the file given by --log; "ready" is written there once all sockets listen. Like a real IGD it
offers WANCommonInterfaceConfig beside its connection service and answers GetStatusInfo (connected) and
GetExternalIPAddress, which UPnP clients ask before they take a device for a gateway.

--add-delay: seconds AddPortMapping waits before its answer (noted as "soap-answered" when it goes)
--igd: off | grant | fault:CODE (AddAnyPortMapping refused with CODE; AddPortMapping granted unless
       --same-port-fault) | v1 (the description offers WANIPConnection:1; AddAnyPortMapping answers 401)
--natpmp: off (no socket: the kernel refuses) | grant | refuse-any (result 2 for public port 0) | silent |
       public (a public-address reply) | other-port (a reply naming another private port) | lifetime:N
"""
import argparse
import http.server
import json
import socket
import struct
import threading
import time
import xml.etree.ElementTree as ET

parser = argparse.ArgumentParser()
parser.add_argument("--lan", required=True)
parser.add_argument("--http-port", type=int, default=5000)
parser.add_argument("--igd", default="grant")
parser.add_argument("--natpmp", default="off")
parser.add_argument("--grant-port", type=int, default=51234)
parser.add_argument("--same-port-fault", type=int, default=0)
parser.add_argument("--add-delay", type=float, default=0.0)
parser.add_argument("--log", required=True)
args = parser.parse_args()

log_lock = threading.Lock()


def note(record):
    with log_lock, open(args.log, "a") as out:
        out.write(json.dumps(record) + "\n")


SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:" + ("1" if args.igd == "v1" else "2")
DESCRIPTION = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>1</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType>
<serviceList><service><serviceType>{SERVICE}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList></device></deviceList></device></deviceList></device></root>
"""


def soap_fault(code):
    return (f'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            f'<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            f'<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}</errorCode>'
            f'<errorDescription>scripted</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>')


def soap_answer(action, values):
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in values.items())
    return (f'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action}Response xmlns:u="{SERVICE}">{inner}</u:{action}Response></s:Body></s:Envelope>')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def reply(self, status, body, content_type="text/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        note({"proto": "http", "method": "GET", "path": self.path})
        if self.path == "/rootDesc.xml":
            self.reply(200, DESCRIPTION)
        else:
            self.reply(404, "no such file", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        envelope = ET.fromstring(body)
        call = envelope.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")[0]
        action = call.tag.split("}")[1]
        arguments = {child.tag: (child.text or "") for child in call}
        note({"proto": "soap", "path": self.path, "soapaction": self.headers.get("SOAPAction"), "action": action,
              "service": call.tag.split("}")[0][1:], "args": arguments})
        if action == "AddAnyPortMapping":
            if args.igd == "v1":
                self.reply(500, soap_fault(401))
            elif args.igd.startswith("fault:"):
                self.reply(500, soap_fault(int(args.igd.split(":")[1])))
            else:
                self.reply(200, soap_answer(action, {"NewReservedPort": args.grant_port}))
        elif action == "AddPortMapping":
            time.sleep(args.add_delay)
            note({"proto": "soap-answered", "action": action})
            if args.same_port_fault:
                self.reply(500, soap_fault(args.same_port_fault))
            else:
                self.reply(200, soap_answer(action, {}))
        elif action == "DeletePortMapping":
            self.reply(200, soap_answer(action, {}))
        elif action == "GetStatusInfo":
            self.reply(200, soap_answer(action, {"NewConnectionStatus": "Connected", "NewLastConnectionError":
                                                 "ERROR_NONE", "NewUptime": "60"}))
        elif action == "GetExternalIPAddress":
            self.reply(200, soap_answer(action, {"NewExternalIPAddress": "11.77.2.1"}))
        else:
            self.reply(500, soap_fault(401))


def serve_ssdp():
    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ssdp.bind(("0.0.0.0", 1900))
    membership = socket.inet_aton("239.255.255.250") + socket.inet_aton(args.lan)
    ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return ssdp


def ssdp_loop(ssdp):
    while True:
        data, sender = ssdp.recvfrom(2048)
        text = data.decode("latin-1")
        lines = text.split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().upper()] = value.strip()
        note({"proto": "ssdp", "start": lines[0], "st": headers.get("ST", ""), "man": headers.get("MAN", "")})
        if not lines[0].startswith("M-SEARCH"):
            continue
        st = headers.get("ST", "")
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st + "\r\nUSN: uuid:fake::" + st +
                  "\r\nEXT:\r\nSERVER: Python/3 UPnP/1.1 fake/1\r\nLOCATION: http://" + args.lan + ":" +
                  str(args.http_port) + "/rootDesc.xml\r\n\r\n")
        ssdp.sendto(answer.encode(), sender)


def natpmp_loop(sock):
    epoch = 1
    while True:
        data, sender = sock.recvfrom(64)
        if len(data) < 2:
            continue
        if data[1] == 0:
            note({"proto": "natpmp", "op": 0})
            sock.sendto(struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton("11.77.2.1")), sender)
            continue
        version, op, _reserved, private, public, lifetime = struct.unpack("!BBHHHI", data[:12])
        note({"proto": "natpmp", "op": op, "private": private, "public": public, "lifetime": lifetime})
        mode = args.natpmp
        if mode == "silent":
            continue
        if mode == "public":
            sock.sendto(struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton("11.77.2.1")), sender)
            continue
        if mode == "other-port":
            sock.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, epoch, private + 1, public, lifetime), sender)
            continue
        if mode == "refuse-any" and public == 0 and lifetime != 0:
            sock.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 2, epoch, private, 0, 0), sender)
            continue
        granted_lifetime = lifetime
        if mode.startswith("lifetime:") and lifetime != 0:
            granted_lifetime = int(mode.split(":")[1])
        granted_port = public if public else args.grant_port
        if lifetime == 0:
            granted_port = 0
        sock.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, epoch, private, granted_port, granted_lifetime), sender)


threads = []
if args.igd != "off":
    server = http.server.ThreadingHTTPServer((args.lan, args.http_port), Handler)
    threads.append(threading.Thread(target=server.serve_forever, daemon=True))
    ssdp = serve_ssdp()
    threads.append(threading.Thread(target=ssdp_loop, args=(ssdp,), daemon=True))
if args.natpmp != "off":
    natpmp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    natpmp.bind((args.lan, 5351))
    threads.append(threading.Thread(target=natpmp_loop, args=(natpmp,), daemon=True))
for thread in threads:
    thread.start()
note({"proto": "ready"})
threading.Event().wait()
