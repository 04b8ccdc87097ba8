#include "tarnwick/global_ctx/collectors.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

namespace tarnwick::global_ctx {

void StunInfoCollector::set_stun_servers(std::vector<std::string> servers) {
  std::lock_guard lock(mutex_);
  udp_v4_ = std::move(servers);
}
void StunInfoCollector::set_stun_servers_v6(std::vector<std::string> servers) {
  std::lock_guard lock(mutex_);
  udp_v6_ = std::move(servers);
}
std::vector<std::string> StunInfoCollector::stun_servers() const {
  std::lock_guard lock(mutex_);
  return udp_v4_;
}
std::vector<std::string> StunInfoCollector::stun_servers_v6() const {
  std::lock_guard lock(mutex_);
  return udp_v6_;
}
std::vector<std::string> StunInfoCollector::tcp_stun_servers() const {
  std::lock_guard lock(mutex_);
  return tcp_;
}

::peer_rpc::GetIpListResponse IpCollector::collect_ip_addrs() {
  ::peer_rpc::GetIpListResponse out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const std::uint32_t addr = ntohl(in->sin_addr.s_addr);
        if ((addr >> 24) == 127 || (addr >> 16) == 0xA9FE) continue;  // loopback, link-local
        out.add_interface_ipv4s()->set_addr(addr);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* b = in6->sin6_addr.s6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
        auto word = [b](int i) {
          return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) | (std::uint32_t{b[i + 2]} << 8) |
                 b[i + 3];
        };
        auto* v6 = out.add_interface_ipv6s();
        v6->set_part1(word(0));
        v6->set_part2(word(4));
        v6->set_part3(word(8));
        v6->set_part4(word(12));
      }
    }
    ::freeifaddrs(list);
  }
  const auto stun = stun_ ? stun_->get_stun_info() : ::common::StunInfo{};
  (void)stun;  // this build's collector learns no public address
  std::lock_guard lock(mutex_);
  cache_ = out;
  return out;
}

::peer_rpc::GetIpListResponse IpCollector::cached() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

}  // namespace tarnwick::global_ctx
