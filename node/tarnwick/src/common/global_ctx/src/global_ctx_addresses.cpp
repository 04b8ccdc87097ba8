// The instance's addresses and the check that keeps proxied traffic away from the node's own services.
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/global_ctx/protected_port.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::global_ctx {
namespace {

constexpr std::string_view kTarget = "tarnwick::common::global_ctx";

struct ProtectedPorts {
  std::mutex mutex;
  std::map<std::uint16_t, std::uint32_t> counts;
};

ProtectedPorts& protected_ports() {
  static ProtectedPorts registry;
  return registry;
}

// The literal is bound as it is (no name lookup): an address some interface of this host carries binds.
bool is_host_address(const velmora::net::IpAddr& ip) {
  velmora::net::SocketAddr probe{ip, 0, 0};
  sockaddr_storage storage{};
  const socklen_t length = probe.to_sockaddr(storage);
  const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
  ::close(fd);
  return bound;
}

template <class T>
bool same_address(const std::optional<T>& inet, const auto& address) {
  return inet && inet->address == address;
}

}  // namespace

void register_protected_port(std::uint16_t port) {
  auto& registry = protected_ports();
  std::lock_guard lock(registry.mutex);
  ++registry.counts[port];
}

void release_protected_port(std::uint16_t port) {
  auto& registry = protected_ports();
  std::lock_guard lock(registry.mutex);
  auto it = registry.counts.find(port);
  if (it == registry.counts.end()) return;
  if (--it->second == 0) registry.counts.erase(it);
}

bool is_protected_port(std::uint16_t port) {
  auto& registry = protected_ports();
  std::lock_guard lock(registry.mutex);
  return registry.counts.contains(port);
}

[[gnu::hot]] std::optional<velmora::net::Ipv4Inet> GlobalCtx::get_ipv4() const {
  return cached_ipv4_.get([this] { return config_->get_ipv4(); });
}

void GlobalCtx::set_ipv4(std::optional<velmora::net::Ipv4Inet> address) {
  config_->set_ipv4(address);
  cached_ipv4_.source_changed();
  own_addresses_version_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<velmora::net::Ipv6Inet> GlobalCtx::get_ipv6() const {
  return cached_ipv6_.get([this] { return config_->get_ipv6(); });
}

void GlobalCtx::set_ipv6(std::optional<velmora::net::Ipv6Inet> address) {
  config_->set_ipv6(address);
  cached_ipv6_.source_changed();
  own_addresses_version_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<velmora::net::Ipv6Inet> GlobalCtx::get_public_ipv6() const {
  std::lock_guard lock(public_ipv6_mutex_);
  return public_ipv6_;
}

void GlobalCtx::set_public_ipv6(std::optional<velmora::net::Ipv6Inet> address) {
  std::lock_guard lock(public_ipv6_mutex_);
  public_ipv6_ = address;
}

std::optional<velmora::net::Ipv6Inet> GlobalCtx::get_public_ipv6_lease_addr() const {
  auto value = public_ipv6_lease_addr_.load();
  return value ? *value : std::nullopt;
}

void GlobalCtx::set_public_ipv6_lease_addr(std::optional<velmora::net::Ipv6Inet> address) {
  public_ipv6_lease_addr_.store(std::make_shared<const std::optional<velmora::net::Ipv6Inet>>(address));
  own_addresses_version_.fetch_add(1, std::memory_order_acq_rel);
}

std::set<velmora::net::Ipv6Addr> GlobalCtx::get_public_ipv6_routes() const {
  std::lock_guard lock(public_ipv6_mutex_);
  return public_ipv6_routes_;
}

void GlobalCtx::set_public_ipv6_routes(std::set<velmora::net::Ipv6Addr> routes) {
  std::lock_guard lock(public_ipv6_mutex_);
  public_ipv6_routes_ = std::move(routes);
}

bool GlobalCtx::is_ip_local_virtual_ip(const velmora::net::IpAddr& ip) const {
  if (ip.is_v4()) return same_address(get_ipv4(), ip.v4());
  return same_address(get_ipv6(), ip.v6()) || same_address(get_public_ipv6_lease_addr(), ip.v6());
}

bool GlobalCtx::should_deny_proxy(const velmora::net::SocketAddr& dst, bool is_udp) const {
  // Only a port of the node's own services is ever denied. The port is looked at first: whether this host carries
  // the address costs a socket and a bind, and a proxied connection's first packet waits for that, so the probe
  // runs only when its answer decides (or the trace line shows it).
  bool own_port = false;
  {
    std::lock_guard lock(running_listeners_mutex_);
    for (const auto& url : running_listeners_) {
      if (url.port() != dst.port) continue;
      if ((url.scheme() == "udp") == is_udp) {
        own_port = true;
        break;
      }
    }
  }
  if (!own_port && !is_udp) own_port = is_protected_port(dst.port);
  const bool virtual_ip = is_ip_local_virtual_ip(dst.ip);
  const bool tracing = velmora::log::level_enabled(velmora::log::Level::Trace);
  const bool host_ip = ((own_port && !virtual_ip) || tracing) && is_host_address(dst.ip);
  VELMORA_LOG_TRACE(kTarget,
                    "check should_deny_proxy: dst_addr={}, dst_is_local_tw_ip={}, dst_is_local_phy_ip={}, is_udp={}",
                    velmora::net::to_string(dst), virtual_ip, host_ip, is_udp);
  return own_port && (virtual_ip || host_ip);
}

std::vector<std::pair<std::string, TrustedKeyEntry>> GlobalCtx::collect_unexpired_trusted_keys(
    const std::string& network_name) const {
  std::shared_ptr<const TrustedKeyMap> keys;
  {
    std::lock_guard lock(trusted_keys_mutex_);
    auto it = trusted_keys_.find(network_name);
    if (it == trusted_keys_.end()) return {};
    keys = it->second;
  }
  std::vector<std::pair<std::string, TrustedKeyEntry>> out;
  const auto now = unix_now();
  for (const auto& [key, entry] : *keys) {
    if (!entry.expiry_unix || *entry.expiry_unix > now) out.emplace_back(key, entry);
  }
  return out;
}

}  // namespace tarnwick::global_ctx
