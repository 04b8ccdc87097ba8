#pragma once
// The outcome of one STUN binding request, filled by the UDP and the TCP binding clients alike and read by the NAT
// detection, the mapped-address queries and the collector. A plain value.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace tarnwick::stun_client {

// IPv4 or IPv6 address with port; equality compares family, address, port (and for IPv6 the scope id).
using SocketAddr = boost::asio::ip::udp::endpoint;

struct BindRequestResponse {
  SocketAddr local_addr;
  SocketAddr stun_server_addr;
  SocketAddr recv_from_addr;
  std::optional<SocketAddr> mapped_socket_addr;
  std::optional<SocketAddr> changed_socket_addr;
  bool change_ip = false;
  bool change_port = false;
  bool real_ip_changed = false;
  bool real_port_changed = false;
  std::uint32_t latency_us = 0;
  bool operator==(const BindRequestResponse&) const = default;
};

// 192.0.2.1:3478, [2001:db8::1]:3478
std::string to_string(const SocketAddr& addr);
std::string debug_string(const BindRequestResponse& response);

// Microseconds of `elapsed` as whole seconds times 1,000,000 plus the sub-second part, in 32-bit arithmetic
// (wrapping as the field does); 0 for a negative span.
std::uint32_t latency_micros(std::chrono::nanoseconds elapsed);

}  // namespace tarnwick::stun_client
