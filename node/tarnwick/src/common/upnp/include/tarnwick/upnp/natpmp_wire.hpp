#pragma once
// The NAT-PMP datagrams the node sends and reads (RFC 6886), without any socket: a mapping request is written, a
// reply is read into a record or into the error kind that says why it cannot be used.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velmora/base/result.hpp"

namespace tarnwick::upnp {

inline constexpr std::uint16_t kNatPmpPort = 5351;

// Why a NAT-PMP exchange failed, as the client reports it. The text of each kind is its message().
struct NatPmpError {
  enum class Kind : std::uint8_t {
    NoGateway,         // no default IPv4 route with a gateway in the routing table
    RouteRead,         // the routing table could not be read
    SocketOpen,        // the UDP socket to gateway:5351 could not be opened or connected
    Send,              // the request could not be sent
    Receive,           // the receive failed (an ICMP refusal included)
    RefusedLately,     // the gateway's host refused another request of this instance a moment before or meanwhile
    ShortReply,        // fewer bytes than the reply's kind needs
    UnsupportedVersion,
    UnknownOpcode,
    ResultCode,        // the gateway answered with a non-zero result code
  };
  NatPmpError(Kind kind_, int detail_ = 0) : kind(kind_), detail(detail_) {}  // NOLINT: kinds convert
  Kind kind;
  int detail;  // the errno of a socket failure, or the result code
  std::string message() const;
};

// Mapping request, 12 bytes, numbers big-endian:
//   0 version (0) | 1 opcode (1 = UDP) | 2-3 reserved (0) | 4-5 private port | 6-7 suggested public port |
//   8-11 requested lifetime in seconds (0 deletes the mapping)
std::array<std::uint8_t, 12> encode_udp_mapping_request(std::uint16_t private_port, std::uint16_t public_port,
                                                        std::uint32_t lifetime);

enum class NatPmpReplyKind : std::uint8_t { PublicAddress, UdpMapping, TcpMapping };

struct NatPmpReply {
  NatPmpReplyKind kind = NatPmpReplyKind::UdpMapping;
  std::uint32_t epoch = 0;
  std::uint32_t public_address = 0;  // public-address reply only (host order)
  std::uint16_t private_port = 0;    // mapping replies only
  std::uint16_t public_port = 0;     // mapping replies only: the port the gateway mapped
  std::uint32_t lifetime = 0;        // mapping replies only
};

// Reads one reply datagram. Layouts (big-endian):
//   public address: 0 version (0) | 1 opcode 128 | 2-3 result code | 4-7 epoch | 8-11 public IPv4   (12 bytes)
//   mapping:        0 version (0) | 1 opcode 129 (UDP) or 130 (TCP) | 2-3 result code | 4-7 epoch |
//                   8-9 private port | 10-11 mapped public port | 12-15 lifetime                      (16 bytes)
// Checked in this order: at least 4 bytes, version 0, a reply opcode, a zero result code, the kind's length.
// Bytes past the kind's length are ignored.
velmora::Result<NatPmpReply, NatPmpError> decode_reply(std::span<const std::uint8_t> datagram);

// The private port a mapping reply names, read before its result code is judged, so that a reply meant for
// another request (a refusal included) can be passed over; nothing for any other datagram.
std::optional<std::uint16_t> reply_private_port(std::span<const std::uint8_t> datagram);

}  // namespace tarnwick::upnp
