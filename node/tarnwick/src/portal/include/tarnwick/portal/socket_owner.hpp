#pragma once
// Who owns the other end of a loopback TCP connection: the kernel's socket table (read over its socket-diagnostics
// netlink interface) tells the user id of the socket bound to the client's address and port. On loopback both
// ends live in this network namespace, so the client's own socket is in that table.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/net/ip_addr.hpp"

namespace tarnwick::portal {

struct TcpEnd {
  velmora::net::IpAddr address;
  std::uint16_t port = 0;
};

// The owners of the connected TCP sockets whose own end is `client` and whose far end is port `server.port` (and
// `server.address` unless it is unspecified: a listener on every address). An IPv4-mapped client address is looked
// for among both families' sockets. Empty when none is found; the error text when the table cannot be read.
velmora::Result<std::vector<uid_t>, std::string> tcp_socket_owners(const TcpEnd& client, const TcpEnd& server);

// Whether `address` is a loopback address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback(const velmora::net::IpAddr& address);

}  // namespace tarnwick::portal
