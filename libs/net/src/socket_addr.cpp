/*
 * Converts socket addresses between text, the SocketAddr value and the sockaddr structures of the
 * socket API. The text parser takes a leading bracket as the sign of IPv6 and otherwise cuts at
 * the last colon, and ports and scopes go through one strict decimal reader. Inside SocketAddr the
 * port is in host byte order; it is swapped only on the way to or from a sockaddr.
 */
#include "velmora/net/socket_addr.hpp"

#include <cstring>

namespace velmora::net {
namespace {

// A decimal number of the given maximum; digits only, no sign, no empty text.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value at or below max before the next multiplication, so with
    // the 32-bit maxima used here the 64-bit sum cannot wrap.
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

velmora::Result<SocketAddr, AddrParseError> parse_socket_addr(std::string_view text) {
  const auto failure = velmora::err(AddrParseError{AddrKind::Socket});
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return failure;
    std::string_view inside = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    // A bracketed address must be followed by ":" and at least one more character, so "[::1]" and
    // "[::1]:" both fail.
    if (rest.size() < 2 || rest.front() != ':') return failure;
    auto port = read_decimal(rest.substr(1), 65535);
    if (!port) return failure;
    std::uint32_t scope = 0;
    std::size_t percent = inside.find('%');
    // The scope is cut off before the address is parsed: "fe80::1%3" gives scope 3 and "fe80::1".
    // Interface names such as "%eth0" fail because only digits are read.
    if (percent != std::string_view::npos) {
      auto parsed_scope = read_decimal(inside.substr(percent + 1), 0xffffffffu);
      if (!parsed_scope) return failure;
      scope = static_cast<std::uint32_t>(*parsed_scope);
      inside = inside.substr(0, percent);
    }
    auto v6 = parse_ipv6_addr(inside);
    if (!v6) return failure;
    return SocketAddr{IpAddr(*v6), static_cast<std::uint16_t>(*port), scope};
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return failure;
  auto v4 = parse_ipv4_addr(text.substr(0, colon));
  auto port = read_decimal(text.substr(colon + 1), 65535);
  if (!v4 || !port) return failure;
  return SocketAddr{IpAddr(*v4), static_cast<std::uint16_t>(*port), 0};
}

std::string to_string(const SocketAddr& addr) {
  if (addr.is_v4()) return to_string(addr.ip.v4()) + ":" + std::to_string(addr.port);
  std::string out = "[" + to_string(addr.ip.v6());
  // Scope 0 stands for no scope and is left out; the parser gives 0 back when "%" is absent.
  if (addr.scope_id != 0) out += "%" + std::to_string(addr.scope_id);
  return out + "]:" + std::to_string(addr.port);
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the whole storage, so fields not set below, such as the IPv6 flow information, are
  // zero.
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.v4().octets.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_scope_id = scope_id;
  std::memcpy(&in6->sin6_addr, ip.v6().octets.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* addr, socklen_t length) {
  if (addr == nullptr) return std::nullopt;
  // The length must cover the family's full structure before it is copied; a longer buffer is
  // accepted.
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    Ipv4Addr v4;
    std::memcpy(v4.octets.data(), &in.sin_addr, 4);
    return SocketAddr{IpAddr(v4), ntohs(in.sin_port), 0};
  }
  if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    Ipv6Addr v6;
    std::memcpy(v6.octets.data(), &in6.sin6_addr, 16);
    return SocketAddr{IpAddr(v6), ntohs(in6.sin6_port), in6.sin6_scope_id};
  }
  return std::nullopt;
}

}  // namespace velmora::net
