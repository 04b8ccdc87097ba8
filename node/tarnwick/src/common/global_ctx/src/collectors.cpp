// Named first: it refers to the protocol's `common` package from inside the node's namespace.
#include "tarnwick/proto/conversions.hpp"

#include "tarnwick/global_ctx/collectors.hpp"

#include "tarnwick/global_ctx/local_addresses.hpp"
#include "velmora/net/ip_addr.hpp"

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
  auto out = do_collect_local_ip_addrs(net_ns_);
  std::lock_guard lock(mutex_);
  cache_ = out;
  return out;
}

::peer_rpc::GetIpListResponse IpCollector::collect_local_ip_list() {
  ::peer_rpc::GetIpListResponse reply = collect_ip_addrs();
  if (!stun_) return reply;
  const auto info = stun_->get_stun_info();
  for (const auto& text : info.public_ip()) {
    auto ip = velmora::net::parse_ip_addr(text);
    if (!ip) continue;
    // The last address of each family wins, as the collector's own refresh keeps them.
    if (ip->is_v4()) *reply.mutable_public_ipv4() = proto::ipv4_message(ip->v4());
    if (ip->is_v6()) *reply.mutable_public_ipv6() = proto::ipv6_message(ip->v6());
  }
  return reply;
}

::peer_rpc::GetIpListResponse IpCollector::cached() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

}  // namespace tarnwick::global_ctx
