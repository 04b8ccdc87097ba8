#pragma once
// IPv4 and IPv6 address-with-prefix values.
//
// An `Inet` is an address with a prefix length whose host bits may be set (an interface address such as
// 10.0.0.1/24); a `Network` is a range whose host bits are zero (10.0.0.0/24). Both are read as "addr" or
// "addr/len" (a bare address has the full length) and written without the length when it is the full length.

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"
#include "velmora/net/ip_addr.hpp"

namespace velmora::net {

enum class NetworkErrorKind { BadAddress, BadLength, LengthTooLong, HostBitsSet };

struct NetworkParseError {
  NetworkErrorKind kind = NetworkErrorKind::BadAddress;
  std::string detail;     // the address or number parser's reason, for BadAddress and BadLength
  unsigned length = 0;    // for LengthTooLong
  unsigned max_length = 0;

  // "couldn't parse address in network: ...", "couldn't parse length in network: ...",
  // "invalid length for network: ...", "host part of address was not zero".
  std::string message() const;
  bool operator==(const NetworkParseError&) const = default;
};

class Ipv4Network {
 public:
  Ipv4Network() = default;
  // Refuses a length above 32 or an address with host bits set.
  static velmora::Result<Ipv4Network, NetworkParseError> create(Ipv4Addr address, std::uint8_t prefix_len);
  // The network that holds `address`, host bits cleared.
  static Ipv4Network containing(Ipv4Addr address, std::uint8_t prefix_len);

  Ipv4Addr address() const { return address_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  std::uint32_t netmask() const;
  bool contains(Ipv4Addr addr) const;

  auto operator<=>(const Ipv4Network&) const = default;

 private:
  Ipv4Addr address_{};
  std::uint8_t prefix_len_ = 32;
};

struct Ipv4Inet {
  Ipv4Addr address{};
  std::uint8_t prefix_len = 32;

  Ipv4Network network() const { return Ipv4Network::containing(address, prefix_len); }
  auto operator<=>(const Ipv4Inet&) const = default;
};

class Ipv6Network {
 public:
  Ipv6Network() = default;
  static velmora::Result<Ipv6Network, NetworkParseError> create(Ipv6Addr address, std::uint8_t prefix_len);
  static Ipv6Network containing(Ipv6Addr address, std::uint8_t prefix_len);

  Ipv6Addr address() const { return address_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  bool contains(const Ipv6Addr& addr) const;

  auto operator<=>(const Ipv6Network&) const = default;

 private:
  Ipv6Addr address_{};
  std::uint8_t prefix_len_ = 128;
};

struct Ipv6Inet {
  Ipv6Addr address{};
  std::uint8_t prefix_len = 128;

  Ipv6Network network() const { return Ipv6Network::containing(address, prefix_len); }
  auto operator<=>(const Ipv6Inet&) const = default;
};

velmora::Result<Ipv4Network, NetworkParseError> parse_ipv4_network(std::string_view text);
velmora::Result<Ipv4Inet, NetworkParseError> parse_ipv4_inet(std::string_view text);
velmora::Result<Ipv6Network, NetworkParseError> parse_ipv6_network(std::string_view text);
velmora::Result<Ipv6Inet, NetworkParseError> parse_ipv6_inet(std::string_view text);

std::string to_string(const Ipv4Network& network);
std::string to_string(const Ipv4Inet& inet);
std::string to_string(const Ipv6Network& network);
std::string to_string(const Ipv6Inet& inet);

}  // namespace velmora::net
