#pragma once
// Resolves a tunnel URL's host and port to one socket address of the allowed family (chosen at random among
// the results). A literal IP is taken as it is; names go through the system resolver off the I/O thread.
// The node's own resolver (the DNS subsystem) takes this over once it exists.

#include <boost/asio/awaitable.hpp>

#include "tarnwick/tunnel/tunnel.hpp"

namespace tarnwick::tunnel {

asio::awaitable<TunnelResult<SocketAddr>> resolve_url_socket_addrs(const Url& url, IpVersion version);

}  // namespace tarnwick::tunnel
