#pragma once
// Socket addresses as the configuration writes them: "a.b.c.d:port" or "[v6%scope]:port".
//
// Host names are never accepted; a scope identifier is a decimal number inside the brackets and is written back
// only when it is not zero.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"
#include "velmora/net/ip_addr.hpp"

namespace velmora::net {

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  bool is_v4() const { return ip.is_v4(); }
  bool is_v6() const { return ip.is_v6(); }

  // Fills a sockaddr_in or sockaddr_in6; returns the length of the filled structure.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  // Reads an AF_INET or AF_INET6 address; any other family gives nullopt.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* addr, socklen_t length);

  auto operator<=>(const SocketAddr&) const = default;
};

// Fails with "invalid socket address syntax" for anything but the two forms above.
velmora::Result<SocketAddr, AddrParseError> parse_socket_addr(std::string_view text);

std::string to_string(const SocketAddr& addr);

}  // namespace velmora::net
