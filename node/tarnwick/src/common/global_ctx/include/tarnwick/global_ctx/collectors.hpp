#pragma once
// The STUN information collector of an instance and the address collector built around it: the address collector
// lists the addresses of the host's interfaces (see tarnwick/network/local_addresses.hpp) and takes the public ones
// from the STUN collector.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

#include "tarnwick/proto/messages.hpp"
#include "tarnwick/stun_client/stun_info_collector.hpp"

namespace tarnwick::global_ctx {

// The collector itself lives with the STUN clients; the context holds it behind its interface.
using StunInfoCollectorTrait = stun_client::StunInfoCollectorTrait;
using StunInfoCollector = stun_client::StunInfoCollector;

// The node's address list, kept in a cache: the first collect_local_ip_list() collects the local addresses and
// starts the refresh task (on `executor`), which re-collects them about once a minute and sets the public IPv4 and
// IPv6 from the STUN collector's list every 3 s until a public IPv4 is known, then every 60 s. Without an executor
// each call takes the public addresses from the STUN collector itself. Any thread; the task waits on `clock`.
class IpCollector {
 public:
  IpCollector(std::optional<std::string> net_ns, std::shared_ptr<StunInfoCollectorTrait> stun,
              std::optional<boost::asio::any_io_executor> executor = std::nullopt,
              velmora::async::Clock& clock = velmora::async::real_clock());
  ~IpCollector();
  // The local addresses of the calling thread's network namespace (do_collect_local_ip_addrs: IPv4 of the
  // physical interfaces, IPv6 of all, each with its route's source); no public addresses. Replaces the cache.
  ::peer_rpc::GetIpListResponse collect_ip_addrs();
  // A copy of the cached list; the first call fills it and starts the refresh.
  ::peer_rpc::GetIpListResponse collect_local_ip_list();
  ::peer_rpc::GetIpListResponse cached() const;
  const std::optional<std::string>& net_ns() const { return net_ns_; }
  const std::shared_ptr<StunInfoCollectorTrait>& stun() const { return stun_; }
  // Stops the refresh for good (the cache stays readable): before the executor goes. Any thread.
  void stop_tasks();

  // One pass of the refresh over `list`: the last IPv4 and the last IPv6 text of `public_ips` become its public
  // addresses (texts that are neither are skipped; an empty list changes nothing).
  static void apply_public_ips(::peer_rpc::GetIpListResponse& list,
                               const google::protobuf::RepeatedPtrField<std::string>& public_ips);

  struct Cache {
    mutable std::mutex mutex;  // guards list
    ::peer_rpc::GetIpListResponse list;
  };

 private:
  std::optional<std::string> net_ns_;
  std::shared_ptr<StunInfoCollectorTrait> stun_;
  std::optional<boost::asio::any_io_executor> executor_;
  velmora::async::Clock& clock_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
  std::mutex start_mutex_;  // guards started_ and tasks_; held through the first collection
  bool started_ = false;
  bool stopped_ = false;
  std::unique_ptr<velmora::async::ReapedTaskSet> tasks_;
};

}  // namespace tarnwick::global_ctx
