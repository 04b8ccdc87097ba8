"""A UDP DNS server on dnspython that answers every TXT query with one record (TTL 0, so nothing is cached) and
prints the source port of each query on a line of its own: which sockets a resolver asked from.

usage: port_logging_dns_server.py ADDRESS PORT
"""
import socket
import sys

import dns.message
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    while True:
        data, peer = sock.recvfrom(4096)
        query = dns.message.from_wire(data)
        reply = dns.message.make_response(query)
        question = query.question[0]
        if question.rdtype == dns.rdatatype.TXT:
            reply.answer.append(dns.rrset.from_text(question.name, 0, dns.rdataclass.IN, dns.rdatatype.TXT,
                                                    '"tcp://10.0.0.1:11010"'))
        sock.sendto(reply.to_wire(), peer)
        print(peer[1], flush=True)


if __name__ == "__main__":
    main()
