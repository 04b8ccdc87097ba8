/*
 * Lists the host's interfaces through getifaddrs and builds from them the address response a node
 * gives its peers. do_collect_local_ip_addrs enumerates twice, once for the IPv4s of physical
 * interfaces and once for the IPv6s of all of them, then asks route_source for the local address
 * towards each probe target. The listed and append overloads share one number format per address
 * family, so an address from a probe can be compared with those already added.
 */
#include "tarnwick/network/local_addresses.hpp"

#include "tarnwick/network/hardware_ports.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::network {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "tarnwick::common::network";

bool listed(const ::peer_rpc::GetIpListResponse& out, const asio::ip::address_v4& ip) {
  const auto value = ip.to_uint();
  return std::any_of(out.interface_ipv4s().begin(), out.interface_ipv4s().end(),
                     [&](const auto& a) { return a.addr() == value; });
}

// Must split the address exactly as append does, into four big-endian words: 2001:db8::1 gives
// 0x20010db8, 0, 0 and 1.
bool listed(const ::peer_rpc::GetIpListResponse& out, const asio::ip::address_v6& ip) {
  const auto b = ip.to_bytes();
  return std::any_of(out.interface_ipv6s().begin(), out.interface_ipv6s().end(), [&](const auto& a) {
    return a.part1() == velmora::load_be32(b.data()) && a.part2() == velmora::load_be32(b.data() + 4) &&
           a.part3() == velmora::load_be32(b.data() + 8) && a.part4() == velmora::load_be32(b.data() + 12);
  });
}

void append(::peer_rpc::GetIpListResponse& out, const asio::ip::address_v4& ip) {
  out.add_interface_ipv4s()->set_addr(ip.to_uint());
}

void append(::peer_rpc::GetIpListResponse& out, const asio::ip::address_v6& ip) {
  const auto b = ip.to_bytes();
  auto* v6 = out.add_interface_ipv6s();
  v6->set_part1(velmora::load_be32(b.data()));
  v6->set_part2(velmora::load_be32(b.data() + 4));
  v6->set_part3(velmora::load_be32(b.data() + 8));
  v6->set_part4(velmora::load_be32(b.data() + 12));
}

// The local address of the route towards `target`: a connected UDP socket's own address (nothing is sent).
std::optional<asio::ip::address> route_source(const asio::ip::address& target) {
  const bool v4 = target.is_v4();
  // Close-on-exec keeps the descriptor out of programs that other threads may start meanwhile.
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage remote{};
  socklen_t length = 0;
  if (v4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(80);
    const auto bytes = target.to_v4().to_bytes();
    // The bytes are already in network order, so unlike the port they are copied without a swap.
    std::memcpy(&in.sin_addr, bytes.data(), bytes.size());
    std::memcpy(&remote, &in, sizeof in);
    length = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(80);
    const auto bytes = target.to_v6().to_bytes();
    std::memcpy(&in6.sin6_addr, bytes.data(), bytes.size());
    std::memcpy(&remote, &in6, sizeof in6);
    length = sizeof in6;
  }
  // An unbound socket is bound to the unspecified address and a free port by the connect itself.
  std::optional<asio::ip::address> found;
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  // Connecting a UDP socket makes the kernel choose a route and with it the source address.
  // Without a route the connect fails and the result stays empty.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
    if (local.ss_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, &local, sizeof in);
      // address_v4 takes a host-order number, hence the swap back.
      found = asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
    } else if (local.ss_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &local, sizeof in6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
      found = asio::ip::address_v6(bytes);
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

std::vector<NetworkInterface> list_network_interfaces(const std::optional<std::string>& /*net_ns*/,
                                                      bool physical_only) {
  std::vector<NetworkInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The system gives an entry per address, so one interface shows up several times. Its flags and
  // index come from the first entry, and later ones only add addresses.
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == entry->ifa_name; });
    if (it == out.end()) {
      NetworkInterface fresh;
      fresh.name = entry->ifa_name;
      // Gives 0 when the interface has vanished since the enumeration.
      fresh.index = ::if_nametoindex(entry->ifa_name);
      fresh.up = (entry->ifa_flags & IFF_UP) != 0;
      fresh.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      fresh.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(fresh));
      // push_back may move the elements, so the iterator is taken anew.
      it = std::prev(out.end());
    }
    // An entry without an address still leaves its interface in the list, with no addresses from
    // that entry.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ifa_addr, sizeof in);
      it->ipv4s.push_back(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ifa_addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
      it->ipv6s.push_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  if (physical_only) {
    std::erase_if(out, [](const auto& i) { return !i.up || i.loopback || i.point_to_point; });
    // Read once the flags left something to test.
    if (!out.empty()) {
      // No listing means there is no tool, and the flags alone decide. An empty listing, as after
      // a failed run, is still a value and removes every interface.
      if (const auto listing = cached_hardware_port_listing()) {
        std::erase_if(out, [&](const auto& i) { return !passes_hardware_port_test(*listing, i.name); });
      }
    }
  }
  return out;
}

::peer_rpc::GetIpListResponse do_collect_local_ip_addrs(const std::optional<std::string>& net_ns,
                                                        const RouteProbeTargets& probes) {
  ::peer_rpc::GetIpListResponse out;
  for (const auto& nic : list_network_interfaces(net_ns, true)) {
    for (const auto& ip : nic.ipv4s) {
      const auto first = ip.to_bytes()[0];
      if (first == 127 || (first >= 224 && first <= 239)) continue;
      append(out, ip);
    }
  }
  for (const auto& nic : list_network_interfaces(net_ns, false)) {
    for (const auto& ip : nic.ipv6s) {
      // A first byte of 0xff marks IPv6 multicast. Unique local addresses such as fd00::1 pass.
      if (ip.to_bytes()[0] == 0xff || ip.is_link_local() || ip.is_loopback()) continue;
      append(out, ip);
    }
  }
  // The route's own source counts even when its interface was filtered out (a virtual device carrying the
  // default route).
  if (auto local = route_source(probes.ipv4); local && local->is_v4()) {
    velmora::log::event(velmora::log::Level::Trace, kTarget, "got local ipv4: " + local->to_string(), {});
    if (!listed(out, local->to_v4())) append(out, local->to_v4());
  }
  // The family check comes before to_v6, which throws on an IPv4 address. A failed probe adds
  // nothing, so a host without IPv6 routes still gets its other addresses.
  if (auto local = route_source(probes.ipv6); local && local->is_v6()) {
    velmora::log::event(velmora::log::Level::Trace, kTarget, "got local ipv6: " + local->to_string(), {});
    if (!listed(out, local->to_v6())) append(out, local->to_v6());
  }
  return out;
}

}  // namespace tarnwick::network
