#pragma once
// The STUN information collector of an instance and the address collector built around it. This build's STUN
// collector keeps its server lists and sends nothing (no NAT type, no public address is learnt); the address
// collector lists the addresses of the host's interfaces (see local_addresses.hpp).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/proto/messages.hpp"

namespace tarnwick::global_ctx {

class StunInfoCollectorTrait {
 public:
  virtual ~StunInfoCollectorTrait() = default;
  // What the collector learnt: NAT types, public addresses, mapped ports.
  virtual ::common::StunInfo get_stun_info() const = 0;
  virtual void set_stun_servers(std::vector<std::string> servers) = 0;
  virtual void set_stun_servers_v6(std::vector<std::string> servers) = 0;
  virtual std::vector<std::string> stun_servers() const = 0;
  virtual std::vector<std::string> stun_servers_v6() const = 0;
};

// Keeps its lists; learns nothing (every NAT type unknown, no public address).
class StunInfoCollector final : public StunInfoCollectorTrait {
 public:
  StunInfoCollector(std::vector<std::string> udp_v4, std::vector<std::string> tcp, std::vector<std::string> udp_v6)
      : udp_v4_(std::move(udp_v4)), tcp_(std::move(tcp)), udp_v6_(std::move(udp_v6)) {}
  ::common::StunInfo get_stun_info() const override { return {}; }
  void set_stun_servers(std::vector<std::string> servers) override;
  void set_stun_servers_v6(std::vector<std::string> servers) override;
  std::vector<std::string> stun_servers() const override;
  std::vector<std::string> stun_servers_v6() const override;
  std::vector<std::string> tcp_stun_servers() const;

 private:
  mutable std::mutex mutex_;  // guards the three lists
  std::vector<std::string> udp_v4_, tcp_, udp_v6_;
};

class IpCollector {
 public:
  IpCollector(std::optional<std::string> net_ns, std::shared_ptr<StunInfoCollectorTrait> stun)
      : net_ns_(std::move(net_ns)), stun_(std::move(stun)) {}
  // The local addresses of the calling thread's network namespace (do_collect_local_ip_addrs: IPv4 of the
  // physical interfaces, IPv6 of all, each with its route's source); no public addresses, which callers take
  // from the STUN collector. Cached for `cached()`.
  ::peer_rpc::GetIpListResponse collect_ip_addrs();
  // The node's address list: collect_ip_addrs() with the last public IPv4 and the last public IPv6 address of the
  // STUN collector's list (none without a collector).
  ::peer_rpc::GetIpListResponse collect_local_ip_list();
  ::peer_rpc::GetIpListResponse cached() const;
  const std::optional<std::string>& net_ns() const { return net_ns_; }
  const std::shared_ptr<StunInfoCollectorTrait>& stun() const { return stun_; }

 private:
  std::optional<std::string> net_ns_;
  std::shared_ptr<StunInfoCollectorTrait> stun_;
  mutable std::mutex mutex_;  // guards cache_
  ::peer_rpc::GetIpListResponse cache_;
};

}  // namespace tarnwick::global_ctx
