#pragma once
// The host's interfaces and the local addresses a node tells its peers about. A physical interface is one that is
// up and neither loopback nor point-to-point: the overlay's own TUN device is point-to-point and so never counts.
// The interface must also be listed as a hardware port by the network configuration tool (see hardware_ports.hpp);
// where no such tool exists the flags alone decide.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tarnwick/proto/messages.hpp"

namespace tarnwick::network {

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::vector<boost::asio::ip::address_v4> ipv4s;  // in the order the system lists them
  std::vector<boost::asio::ip::address_v6> ipv6s;
};

// The interfaces of the calling thread's network namespace in enumeration order, entries of one name merged;
// with `physical_only`, only the physical ones. `net_ns` has no effect (the caller's thread is already inside its
// namespace). A failed enumeration gives an empty list.
std::vector<NetworkInterface> list_network_interfaces(const std::optional<std::string>& net_ns, bool physical_only);

// Where the routing probes aim: any globally routed address serves, the probe only connects a UDP socket (nothing
// is sent) to learn the local address of the route.
struct RouteProbeTargets {
  boost::asio::ip::address_v4 ipv4 = boost::asio::ip::make_address_v4("8.8.8.8");
  boost::asio::ip::address_v6 ipv6 = boost::asio::ip::make_address_v6("2001:4860:4860::8888");
};

// Interface IPv4s of the physical interfaces (loopback and multicast left out), then the IPv4 source towards
// `probes.ipv4` when not listed yet; IPv6s of all interfaces (multicast, link-local and ::1 left out), then the
// IPv6 source towards `probes.ipv6` when not listed yet. Public addresses and listeners stay empty. Never fails.
::peer_rpc::GetIpListResponse do_collect_local_ip_addrs(const std::optional<std::string>& net_ns,
                                                        const RouteProbeTargets& probes = {});

}  // namespace tarnwick::network
