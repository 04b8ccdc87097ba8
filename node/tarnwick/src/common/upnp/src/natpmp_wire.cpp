#include "tarnwick/upnp/natpmp_wire.hpp"

#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tarnwick::upnp {

namespace {

std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

constexpr std::uint8_t kOpPublicAddress = 128;
constexpr std::uint8_t kOpUdpMapping = 129;
constexpr std::uint8_t kOpTcpMapping = 130;

std::string_view result_code_text(int code) {
  switch (code) {
    case 1: return "unsupported version";
    case 2: return "not authorized or refused";
    case 3: return "network failure";
    case 4: return "out of resources";
    case 5: return "unsupported opcode";
    default: return "unknown result code";
  }
}

}  // namespace

std::string NatPmpError::message() const {
  switch (kind) {
    case Kind::NoGateway: return "no default ipv4 gateway in the routing table";
    case Kind::RouteRead: return fmt::format("cannot read the routing table: {}", std::strerror(detail));
    case Kind::SocketOpen: return fmt::format("cannot open udp socket to the gateway: {}", std::strerror(detail));
    case Kind::Send: return fmt::format("send failed: {}", std::strerror(detail));
    case Kind::Receive: return fmt::format("receive failed: {}", std::strerror(detail));
    case Kind::RefusedLately: return "the gateway refused nat-pmp requests within the last second";
    case Kind::ShortReply: return "reply too short";
    case Kind::UnsupportedVersion: return "reply of an unsupported protocol version";
    case Kind::UnknownOpcode: return "reply with an unknown opcode";
    case Kind::ResultCode: return fmt::format("gateway result code {} ({})", detail, result_code_text(detail));
  }
  return "nat-pmp error";
}

std::array<std::uint8_t, 12> encode_udp_mapping_request(std::uint16_t private_port, std::uint16_t public_port,
                                                        std::uint32_t lifetime) {
  return {0,
          1,
          0,
          0,
          static_cast<std::uint8_t>(private_port >> 8),
          static_cast<std::uint8_t>(private_port),
          static_cast<std::uint8_t>(public_port >> 8),
          static_cast<std::uint8_t>(public_port),
          static_cast<std::uint8_t>(lifetime >> 24),
          static_cast<std::uint8_t>(lifetime >> 16),
          static_cast<std::uint8_t>(lifetime >> 8),
          static_cast<std::uint8_t>(lifetime)};
}

velmora::Result<NatPmpReply, NatPmpError> decode_reply(std::span<const std::uint8_t> d) {
  using Kind = NatPmpError::Kind;
  if (d.size() < 4) return velmora::err(NatPmpError{Kind::ShortReply});
  if (d[0] != 0) return velmora::err(NatPmpError{Kind::UnsupportedVersion, d[0]});
  const auto op = d[1];
  if (op != kOpPublicAddress && op != kOpUdpMapping && op != kOpTcpMapping) {
    return velmora::err(NatPmpError{Kind::UnknownOpcode, op});
  }
  const int code = read16(d, 2);
  if (code != 0) return velmora::err(NatPmpError{Kind::ResultCode, code});
  NatPmpReply reply;
  if (op == kOpPublicAddress) {
    if (d.size() < 12) return velmora::err(NatPmpError{Kind::ShortReply});
    reply.kind = NatPmpReplyKind::PublicAddress;
    reply.epoch = read32(d, 4);
    reply.public_address = read32(d, 8);
    return reply;
  }
  if (d.size() < 16) return velmora::err(NatPmpError{Kind::ShortReply});
  reply.kind = op == kOpUdpMapping ? NatPmpReplyKind::UdpMapping : NatPmpReplyKind::TcpMapping;
  reply.epoch = read32(d, 4);
  reply.private_port = read16(d, 8);
  reply.public_port = read16(d, 10);
  reply.lifetime = read32(d, 12);
  return reply;
}

std::optional<std::uint16_t> reply_private_port(std::span<const std::uint8_t> d) {
  if (d.size() < 10 || d[0] != 0 || (d[1] != kOpUdpMapping && d[1] != kOpTcpMapping)) return std::nullopt;
  return read16(d, 8);
}

}  // namespace tarnwick::upnp
