#pragma once
// Records of detection runs made by hand, for the tests of the classification and of the collector's assembling.
#include <string>

#include "tarnwick/stun_client/nat_detect.hpp"

namespace tarnwick::stun_client::test_records {

inline SocketAddr sa(const std::string& ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

// One response: asked `server`, answered from `from`, mapped to `mapped` (none: no mapped attribute).
inline BindRequestResponse resp(SocketAddr server, SocketAddr from, std::optional<SocketAddr> mapped) {
  BindRequestResponse r;
  r.stun_server_addr = server;
  r.recv_from_addr = from;
  r.mapped_socket_addr = mapped;
  r.real_ip_changed = from.address() != server.address();
  r.real_port_changed = from.port() != server.port();
  return r;
}

}  // namespace tarnwick::stun_client::test_records
