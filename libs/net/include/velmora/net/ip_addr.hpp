#pragma once
// IPv4 and IPv6 addresses with the strict text forms the node's configuration uses.
//
// Reading: IPv4 is four decimal numbers 0..255 of one to three digits, no leading zeros (a lone "0" is fine);
// IPv6 is the RFC 4291 section 2.2 form with one "::" and an optional dotted-quad tail; no brackets, zone index
// or prefix length. Writing: dotted decimal, and RFC 5952 for IPv6 with "::ffff:a.b.c.d" for IPv4-mapped
// addresses.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/base/result.hpp"

namespace velmora::net {

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};

  static Ipv4Addr from_u32(std::uint32_t host_order);
  std::uint32_t to_u32() const;  // host byte order: 10.0.0.1 is 0x0A000001

  auto operator<=>(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
  std::array<std::uint8_t, 16> octets{};

  static Ipv6Addr from_segments(const std::array<std::uint16_t, 8>& segments);
  std::array<std::uint16_t, 8> segments() const;
  // The IPv4 address of an IPv4-mapped address (::ffff:a.b.c.d), if this is one.
  std::optional<Ipv4Addr> to_ipv4_mapped() const;

  auto operator<=>(const Ipv6Addr&) const = default;
};

// Either family; compared first by family (IPv4 before IPv6), then by bytes.
struct IpAddr {
  std::variant<Ipv4Addr, Ipv6Addr> value;

  IpAddr() = default;
  IpAddr(Ipv4Addr v4) : value(v4) {}  // NOLINT: an address of either family is an IpAddr
  IpAddr(Ipv6Addr v6) : value(v6) {}  // NOLINT

  bool is_v4() const { return value.index() == 0; }
  bool is_v6() const { return value.index() == 1; }
  const Ipv4Addr& v4() const { return std::get<Ipv4Addr>(value); }
  const Ipv6Addr& v6() const { return std::get<Ipv6Addr>(value); }

  auto operator<=>(const IpAddr&) const = default;
};

// Which form a failed address text was read as; the message names it.
enum class AddrKind { Ip, Ipv4, Ipv6, Socket, SocketV4, SocketV6 };

struct AddrParseError {
  AddrKind kind = AddrKind::Ip;

  // "invalid IP address syntax", "invalid IPv4 address syntax", ..., "invalid socket address syntax".
  std::string message() const;
  bool operator==(const AddrParseError&) const = default;
};

velmora::Result<Ipv4Addr, AddrParseError> parse_ipv4_addr(std::string_view text);
velmora::Result<Ipv6Addr, AddrParseError> parse_ipv6_addr(std::string_view text);
// IPv4 first, then IPv6; a text that is neither fails with "invalid IP address syntax".
velmora::Result<IpAddr, AddrParseError> parse_ip_addr(std::string_view text);

std::string to_string(const Ipv4Addr& addr);
std::string to_string(const Ipv6Addr& addr);  // RFC 5952, IPv4-mapped as ::ffff:a.b.c.d
std::string to_string(const IpAddr& addr);

// RFC 5952 compression without the IPv4-mapped special case (the form a URL host uses inside brackets).
std::string to_string_compressed_hex(const Ipv6Addr& addr);

}  // namespace velmora::net
