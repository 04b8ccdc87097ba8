"""Reads a tcpdump capture (Ethernet, IPv4/UDP) of tunnel traffic between two public nodes and lists every
tunnel datagram that carries a type-10 (foreign network) packet, decoded with struct from the layout alone:

  UDP tunnel header  <I B B H   conn_id, msg_type (3 = data), padding, length
  peer header        <I I B B B B I   from, to, type, flags, forward counter, reserved, payload length
  type-10 payload    <H I H H   inner offset, destination, name offset, name length; name; inner packet

One line per type-10 packet:
  outer_from outer_to forward_counter name dst inner_from inner_to inner_type layout
where layout is "ok" when the offsets and lengths agree with each other and with the datagram, "encrypted" for a
packet sealed by the peer session of the two nodes (flag 0x01; only its outer header is read), else what disagrees.
The last line is "datagrams N" (all tunnel data datagrams seen).

A captured packet may carry a run of tunnel datagrams: segmented sends and receive offload show datagrams of one
size (the last may be shorter) as one packet. A packet whose tunnel headers' lengths cut it exactly into such a run
is read as those datagrams; any other packet as one datagram."""
import struct
import sys


def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise SystemExit("not a little-endian pcap file: %08x" % magic)
    linktype = struct.unpack_from("<I", data, 20)[0]
    pos = 24
    while pos + 16 <= len(data):
        _, _, incl, _ = struct.unpack_from("<IIII", data, pos)
        pos += 16
        frame = data[pos:pos + incl]
        pos += incl
        if linktype == 1:  # Ethernet
            if len(frame) < 14 or struct.unpack_from("!H", frame, 12)[0] != 0x0800:
                continue
            ip = frame[14:]
        elif linktype == 113:  # Linux cooked capture
            if len(frame) < 16 or struct.unpack_from("!H", frame, 14)[0] != 0x0800:
                continue
            ip = frame[16:]
        else:
            raise SystemExit("unexpected link type %d" % linktype)
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        ihl = (ip[0] & 15) * 4
        yield ip[ihl + 8:]


def datagrams_of(udp):
    """The tunnel datagrams of one captured UDP payload (see the top)."""
    pieces = []
    pos = 0
    while pos + 8 <= len(udp):
        length = 8 + struct.unpack_from("<H", udp, pos + 6)[0]
        if pos + length > len(udp):
            break
        pieces.append(udp[pos:pos + length])
        pos += length
    sizes = [len(p) for p in pieces]
    if pos == len(udp) and len(pieces) > 1 and all(n == sizes[0] for n in sizes[:-1]) and sizes[-1] <= sizes[0]:
        return pieces
    return [udp]


def main():
    datagrams = 0
    for udp in (d for captured in packets(sys.argv[1]) for d in datagrams_of(captured)):
        if len(udp) < 8 + 16:
            continue
        _, msg_type, _, tunnel_len = struct.unpack_from("<IBBH", udp, 0)
        if msg_type != 3:
            continue
        datagrams += 1
        body = udp[8:]
        outer_from, outer_to, ptype, flags, fwd, _, plen = struct.unpack_from("<IIBBBBI", body, 0)
        if ptype != 10:
            continue
        if flags & 1:
            # Sealed by the peer session of the two public nodes: only the outer header is readable.
            print(outer_from, outer_to, fwd, "-", 0, 0, 0, 0, "encrypted")
            continue
        payload = body[16:]
        faults = []
        if tunnel_len != len(body):
            faults.append("tunnel_len")
        if plen != len(payload):
            faults.append("payload_len")
        if len(payload) < 10:
            print(outer_from, outer_to, fwd, "-", 0, 0, 0, 0, "short_header")
            continue
        inner_off, dst, name_off, name_len = struct.unpack_from("<HIHH", payload, 0)
        if name_off != 10:
            faults.append("name_offset")
        if inner_off != 10 + name_len:
            faults.append("inner_offset")
        try:
            name = payload[name_off:name_off + name_len].decode("utf-8")
        except UnicodeDecodeError:
            name = "?"
            faults.append("name_utf8")
        inner = payload[inner_off:]
        if len(inner) < 16:
            print(outer_from, outer_to, fwd, name or "-", dst, 0, 0, 0, ",".join(faults + ["inner_short"]))
            continue
        inner_from, inner_to, inner_type, _, _, _, inner_len = struct.unpack_from("<IIBBBBI", inner, 0)
        if inner_len != len(inner) - 16:
            faults.append("inner_len")
        if inner_to != dst:
            faults.append("inner_to")
        print(outer_from, outer_to, fwd, name or "-", dst, inner_from, inner_to, inner_type,
              ",".join(faults) if faults else "ok")
    print("datagrams", datagrams)


if __name__ == "__main__":
    main()
