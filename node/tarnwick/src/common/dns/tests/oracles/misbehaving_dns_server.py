"""A UDP name server that fails each query its own way, by the query's first label; the answers are built with
dnspython and then spoiled. It prints the name of each query it got on a line of its own.

  garbage   three bytes that are no DNS message
  header    a header with the query's id that counts one question and one answer, and nothing after it
  wrongid   a good TXT answer under another id
  wrongname a good TXT answer to another name
  servfail  the server's failure code
  truncated an empty answer marked truncated (no TCP listener behind it)
  badlength a TXT answer whose record announces more data than the message holds
  cut       a good TXT answer cut off inside its record
  silent    nothing at all

usage: misbehaving_dns_server.py ADDRESS PORT
"""
import socket
import struct
import sys

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def txt_answer(query, name, text):
    reply = dns.message.make_response(query)
    reply.answer.append(dns.rrset.from_text(name, 0, dns.rdataclass.IN, dns.rdatatype.TXT, '"%s"' % text))
    return reply.to_wire()


def spoiled(data):
    query = dns.message.from_wire(data)
    question = query.question[0]
    kind = question.name.labels[0].decode()
    good = txt_answer(query, question.name, "tcp://10.66.0.1:11010")
    if kind == "garbage":
        return b"\x01\x02\x03"
    if kind == "header":
        return struct.pack(">HHHHHH", query.id, 0x8180, 1, 1, 0, 0)
    if kind == "wrongid":
        return struct.pack(">H", (query.id + 1) & 0xFFFF) + good[2:]
    if kind == "wrongname":
        return txt_answer(query, dns.name.from_text("other.test"), "tcp://10.66.0.1:11010")
    if kind == "servfail":
        reply = dns.message.make_response(query)
        reply.set_rcode(dns.rcode.SERVFAIL)
        return reply.to_wire()
    if kind == "truncated":
        reply = dns.message.make_response(query)
        reply.flags |= dns.flags.TC
        return reply.to_wire()
    if kind == "badlength":
        # The record's data (one character-string: a length byte and 21 bytes) ends the message; its length
        # field stands just before it.
        at = len(good) - 22 - 2
        length = struct.unpack(">H", good[at:at + 2])[0]
        assert length == 22, length
        return good[:at] + struct.pack(">H", 200) + good[at + 2:]
    if kind == "cut":
        return good[:-8]
    return None


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            name = dns.message.from_wire(data).question[0].name.to_text()
        except Exception:
            continue
        print(name, flush=True)
        answer = spoiled(data)
        if answer is not None:
            sock.sendto(answer, peer)


if __name__ == "__main__":
    main()
