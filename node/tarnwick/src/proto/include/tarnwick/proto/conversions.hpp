#pragma once
// The address and identifier messages of package common as ordinary values, both ways.
//
// UUID, Ipv4Addr and Ipv6Addr are big-endian 32-bit words in byte order (192.168.1.1 is addr 3232235777;
// 00112233-4455-6677-8899-aabbccddeeff is parts 1122867, 1146447479, 2291772091, 3437096703). A SocketAddr with
// no address is 0.0.0.0 port 0 whatever its port field holds; its port is the low 16 bits of the field. An
// Ipv4Inet/Ipv6Inet takes the low 8 bits of network_length as its prefix, which must then be at most 32 or 128;
// an absent address counts as 0.0.0.0 or ::. Inputs without such a value fail with a ConversionError for the
// caller to drop or report.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <google/protobuf/timestamp.pb.h>

#include "common.pb.h"
#include "velmora/result.hpp"

namespace tarnwick::proto {

struct ConversionError {
  std::string message;
};

using Uuid16 = std::array<std::uint8_t, 16>;

Uuid16 to_uuid(const common::UUID& uuid);
common::UUID uuid_message(const Uuid16& bytes);

boost::asio::ip::address_v4 to_address(const common::Ipv4Addr& addr);
boost::asio::ip::address_v6 to_address(const common::Ipv6Addr& addr);
velmora::Result<boost::asio::ip::address, ConversionError> to_address(const common::IpAddr& addr);
common::Ipv4Addr ipv4_message(const boost::asio::ip::address_v4& addr);
common::Ipv6Addr ipv6_message(const boost::asio::ip::address_v6& addr);
common::IpAddr ip_message(const boost::asio::ip::address& addr);

// An address with its prefix length; host bits may be set (an interface address).
velmora::Result<boost::asio::ip::network_v4, ConversionError> to_interface(const common::Ipv4Inet& inet);
velmora::Result<boost::asio::ip::network_v6, ConversionError> to_interface(const common::Ipv6Inet& inet);
// An address of either family with its prefix length.
struct IpInterface {
  boost::asio::ip::address address;
  unsigned short prefix_length = 0;
};
velmora::Result<IpInterface, ConversionError> to_interface(const common::IpInet& inet);
// As to_interface, and every address bit beyond the prefix must be 0.
velmora::Result<boost::asio::ip::network_v4, ConversionError> to_network(const common::Ipv4Inet& inet);
velmora::Result<boost::asio::ip::network_v6, ConversionError> to_network(const common::Ipv6Inet& inet);
common::Ipv4Inet inet_message(const boost::asio::ip::network_v4& net);
common::Ipv6Inet inet_message(const boost::asio::ip::network_v6& net);

boost::asio::ip::address socket_address(const common::SocketAddr& addr);
inline std::uint16_t socket_port(const common::SocketAddr& addr) {
  return addr.ip_case() == common::SocketAddr::IP_NOT_SET ? 0 : static_cast<std::uint16_t>(addr.port() & 0xffff);
}

template <class Protocol>
boost::asio::ip::basic_endpoint<Protocol> to_endpoint(const common::SocketAddr& addr) {
  return boost::asio::ip::basic_endpoint<Protocol>(socket_address(addr), socket_port(addr));
}

common::SocketAddr socket_addr_message(const boost::asio::ip::address& address, std::uint16_t port);

template <class Protocol>
common::SocketAddr socket_addr_message(const boost::asio::ip::basic_endpoint<Protocol>& endpoint) {
  return socket_addr_message(endpoint.address(), endpoint.port());
}

// Points in time with nanoseconds; a Timestamp beyond what the clock holds saturates at its limits.
std::chrono::system_clock::time_point to_time_point(const google::protobuf::Timestamp& timestamp);
google::protobuf::Timestamp timestamp_message(std::chrono::system_clock::time_point time);

}  // namespace tarnwick::proto
