#pragma once
// The address, identifier and URL messages of package common as the node's ordinary values (velmora::net),
// both ways.
//
// UUID, Ipv4Addr and Ipv6Addr are big-endian 32-bit words in byte order (192.168.1.1 is addr 3232235777;
// 00112233-4455-6677-8899-aabbccddeeff is parts 1122867, 1146447479, 2291772091, 3437096703). A SocketAddr with
// no address is 0.0.0.0 port 0 whatever its port field holds; its port is the low 16 bits of the field, and an
// IPv6 one has flow information and scope 0. An Ipv4Inet/Ipv6Inet takes the low 8 bits of network_length as its
// prefix, which must then be at most 32 or 128; an absent address counts as 0.0.0.0 or ::. A Url's text is
// parsed by the WHATWG rules. Inputs without such a value fail with a ConversionError for the caller to drop or
// report.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <google/protobuf/timestamp.pb.h>

#include "common.pb.h"
#include "velmora/base/result.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/socket_addr.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::proto {

struct ConversionError {
  std::string message;
};

// The 16 octets of an identifier.
using Uuid16 = std::array<std::uint8_t, 16>;

Uuid16 to_uuid(const ::common::UUID& uuid);
::common::UUID uuid_message(const Uuid16& bytes);

velmora::net::Ipv4Addr to_address(const ::common::Ipv4Addr& addr);
velmora::net::Ipv6Addr to_address(const ::common::Ipv6Addr& addr);
velmora::Result<velmora::net::IpAddr, ConversionError> to_address(const ::common::IpAddr& addr);
::common::Ipv4Addr ipv4_message(const velmora::net::Ipv4Addr& addr);
::common::Ipv6Addr ipv6_message(const velmora::net::Ipv6Addr& addr);
::common::IpAddr ip_message(const velmora::net::IpAddr& addr);

// An address with its prefix length; host bits may be set (an interface address).
velmora::Result<velmora::net::Ipv4Inet, ConversionError> to_inet(const ::common::Ipv4Inet& inet);
velmora::Result<velmora::net::Ipv6Inet, ConversionError> to_inet(const ::common::Ipv6Inet& inet);
// As to_inet, and every address bit beyond the prefix must be 0.
velmora::Result<velmora::net::Ipv4Network, ConversionError> to_network(const ::common::Ipv4Inet& inet);
velmora::Result<velmora::net::Ipv6Network, ConversionError> to_network(const ::common::Ipv6Inet& inet);
::common::Ipv4Inet inet_message(const velmora::net::Ipv4Inet& inet);
::common::Ipv6Inet inet_message(const velmora::net::Ipv6Inet& inet);
::common::Ipv4Inet inet_message(const velmora::net::Ipv4Network& network);
::common::Ipv6Inet inet_message(const velmora::net::Ipv6Network& network);

// An IpInet as an address of either family with its prefix length.
struct IpInterface {
  velmora::net::IpAddr address;
  std::uint8_t prefix_len = 0;
};
velmora::Result<IpInterface, ConversionError> to_interface(const ::common::IpInet& inet);

velmora::net::SocketAddr to_socket_addr(const ::common::SocketAddr& addr);
::common::SocketAddr socket_addr_message(const velmora::net::SocketAddr& addr);

velmora::Result<velmora::net::Url, ConversionError> to_url(const ::common::Url& url);
::common::Url url_message(const velmora::net::Url& url);

// Points in time with nanoseconds; a Timestamp beyond what the clock holds saturates at its limits.
std::chrono::system_clock::time_point to_time_point(const google::protobuf::Timestamp& timestamp);
google::protobuf::Timestamp timestamp_message(std::chrono::system_clock::time_point time);

}  // namespace tarnwick::proto
