#include "tarnwick/global_ctx/collectors.hpp"

#include "tarnwick/global_ctx/local_addresses.hpp"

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

::peer_rpc::GetIpListResponse IpCollector::cached() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

}  // namespace tarnwick::global_ctx
