#pragma once
// The per-instance context every component of a network instance holds a shared reference to: the instance's
// identity and configuration, its runtime flags and the feature flags it announces, its event bus, the listeners
// it runs, and the clock its components wait on.
//
// This is the core that the tunnel layer and the listener manager need, with the instance-wide managers of the
// peer layer (credentials, trusted keys, token buckets, statistics); the instance layer adds its members
// (collectors, addresses) beside these.
//
// Threads: every method may be called from any thread. Members that change after construction sit behind their
// own lock or an atomic cell; the flags record is an atomically swapped shared pointer, read without a lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/acl/token_bucket.hpp"
#include "tarnwick/common/uuid.hpp"
#include "tarnwick/credential_manager/credential_manager.hpp"
#include "tarnwick/config/config_loader.hpp"
#include "tarnwick/config/network_identity.hpp"
#include "tarnwick/global_ctx/collectors.hpp"
#include "tarnwick/global_ctx/global_ctx_event.hpp"
#include "tarnwick/global_ctx/versioned_cell.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "velmora/net/socket_addr.hpp"
#include "velmora/net/url.hpp"
#include "velmora/async/broadcast.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::global_ctx {

// Room of the event bus: a subscriber more than this many events behind loses the oldest.
inline constexpr std::size_t kEventBusCapacity = 16;

using EventReceiver = velmora::async::BroadcastReceiver<GlobalCtxEvent>;

// One trusted static key of a network: whether it is a credential key, and its end of validity (Unix seconds).
struct TrustedKeyEntry {
  bool credential = false;
  std::optional<std::int64_t> expiry_unix;
};
// The trusted keys of one network, by the key's raw bytes; replaced as a whole by the route.
using TrustedKeyMap = std::map<std::string, TrustedKeyEntry>;
// Which trusted keys count: credential keys only, or every entry.
enum class TrustedKeyFilter : std::uint8_t { CredentialOnly = 1, Any = 2 };

class GlobalCtx {
 public:
  // Builds the context from the instance's configuration (the instance's handle of it). Cannot fail: every configuration
  // read has a default. A configuration without an instance id gets one here (and keeps it). `clock` must outlive
  // the context; tests pass a manual clock. `stun_executor` runs the STUN collector's detection loops (the
  // instance's own); without one the collector never starts them and reports nothing learnt.
  static std::shared_ptr<GlobalCtx> create(std::shared_ptr<config::ConfigLoader> config,
                                           velmora::async::Clock& clock = velmora::async::real_clock(),
                                           std::optional<boost::asio::any_io_executor> stun_executor = std::nullopt);
  GlobalCtx(const GlobalCtx&) = delete;
  GlobalCtx& operator=(const GlobalCtx&) = delete;

  const std::string& inst_name() const { return inst_name_; }
  const common::Uuid& id() const { return id_; }
  const config::NetworkIdentity& network_identity() const { return network_identity_; }
  const std::optional<std::string>& net_ns() const { return net_ns_; }
  std::string get_hostname() const;
  void set_hostname(std::string hostname);
  // The instance's configuration; its own operations are thread-safe.
  config::ConfigLoader& config() const { return *config_; }
  velmora::async::Clock& clock() const { return clock_; }

  // A copy of the current flags record.
  ::common::FlagsInConfig get_flags() const { return *flags_.load(); }
  // The current record itself, shared instead of copied: for readers on every packet, where a copy of the whole
  // record (with its strings) would cost more than the packet's own work.
  std::shared_ptr<const ::common::FlagsInConfig> flags_snapshot() const { return flags_.load(); }
  // Stores the record through the configuration, makes it current and recomputes the announced feature flags.
  void set_flags(::common::FlagsInConfig flags);
  // Moves on after every set_flags (after the new record is current): a reader keeping what it took from a record
  // read after it loaded this knows that current while it stays the same.
  std::uint64_t flags_version() const { return flags_version_.load(std::memory_order_acquire); }
  // The feature flags announced to peers.
  ::common::PeerFeatureFlag get_feature_flags() const;
  // Sets the base value of `avoid_relay_data`; the announced value is it or the flag `disable_relay_data`.
  void set_avoid_relay_data(bool avoid);
  // Replaces the base feature flags as a whole (a hosted network's context takes the node's set this way). From
  // then on the announced flags are the base with `avoid_relay_data` forced on while `disable_relay_data` is set,
  // instead of being derived from the flags record.
  void set_feature_flags(::common::PeerFeatureFlag base);
  // Sets `ipv6_public_addr_provider` in both the base and the announced feature flags.
  void set_ipv6_public_addr_provider(bool provider);

  // Publishes `event` on the bus; never waits and never fails for the caller. Without a subscriber the event is
  // lost and a WARN line says so.
  void issue_event(GlobalCtxEvent event);
  // A new subscriber: it receives, in publishing order, every event published from now on.
  EventReceiver subscribe() const { return event_bus_.subscribe(); }

  // The instance's credential store, loaded from the configured file when the context was built.
  const std::shared_ptr<credential_manager::CredentialManager>& credential_manager() const {
    return credential_manager_;
  }
  // True when the trusted-key store holds `pubkey` for `network_name` under `filter` with no expiry or an expiry
  // after the current Unix time.
  bool is_pubkey_trusted(std::span<const std::uint8_t> pubkey, const std::string& network_name,
                         TrustedKeyFilter filter) const;
  // The handshake's test of a peer's static key: a trusted key of any kind, or, for the node's own network, an
  // unexpired key of the own credential store.
  bool is_credential_pubkey_trusted(std::span<const std::uint8_t> pubkey, const std::string& network_name) const;
  // Replaces the trusted keys of one network (the route's refresh); an empty map removes the network's keys.
  void set_trusted_keys(const std::string& network_name, TrustedKeyMap keys);
  // The whole current wall-clock Unix seconds of the context's clock (a time before 1970 reads as 0).
  std::int64_t unix_now() const;
  // Named rate limits shared by the instance's components.
  acl::TokenBucketManager& token_buckets() const { return *token_buckets_; }
  // The instance's counters.
  stats::StatsManager& stats() const { return *stats_; }

  // The virtual IPv4 address: the cached copy, or the configuration's answer (present or not), cached. Cheap
  // enough for every packet; a change made through `set_ipv4` is seen by every call that starts after it.
  std::optional<velmora::net::Ipv4Inet> get_ipv4() const;
  // Stores the address through the configuration, then makes the cached copy stale.
  void set_ipv4(std::optional<velmora::net::Ipv4Inet> address);
  std::optional<velmora::net::Ipv6Inet> get_ipv6() const;
  void set_ipv6(std::optional<velmora::net::Ipv6Inet> address);
  // The public IPv6 address the public-IPv6 code maintains.
  std::optional<velmora::net::Ipv6Inet> get_public_ipv6() const;
  void set_public_ipv6(std::optional<velmora::net::Ipv6Inet> address);
  // The public IPv6 address leased to this node.
  std::optional<velmora::net::Ipv6Inet> get_public_ipv6_lease_addr() const;
  void set_public_ipv6_lease_addr(std::optional<velmora::net::Ipv6Inet> address);
  // The public IPv6 addresses leased to the other reachable peers, replaced as a whole.
  std::set<velmora::net::Ipv6Addr> get_public_ipv6_routes() const;
  void set_public_ipv6_routes(std::set<velmora::net::Ipv6Addr> routes);
  // Moves on after every change made through set_ipv4, set_ipv6 or set_public_ipv6_lease_addr (after the new value
  // is in place): a reader that keeps copies of the three, read after it loaded this, knows them current while it
  // stays the same.
  std::uint64_t own_addresses_version() const { return own_addresses_version_.load(std::memory_order_acquire); }
  // True for one of the instance's own overlay addresses: the virtual IPv4 address, the virtual IPv6 address or the
  // leased public IPv6 address (prefix lengths ignored; the public IPv6 address itself does not count).
  bool is_ip_local_virtual_ip(const velmora::net::IpAddr& ip) const;
  // True when a proxied connection (UDP when `is_udp`) to `dst` must be refused: the destination is one of this
  // node's own addresses (overlay or host) and its port is that of a running listener of the same protocol or,
  // for TCP, a protected port of the process.
  bool should_deny_proxy(const velmora::net::SocketAddr& dst, bool is_udp) const;

  std::shared_ptr<StunInfoCollectorTrait> get_stun_info_collector() const;
  // Installs `collector` and rebuilds the address collector around it.
  void replace_stun_info_collector(std::shared_ptr<StunInfoCollectorTrait> collector);
  std::shared_ptr<IpCollector> get_ip_collector() const;
  // Stops the tasks of the collectors this context made (its own STUN collector, every address collector) on the
  // executor given at creation; the instance calls it before that executor goes. Their stored state stays.
  void stop_collector_tasks();

  // The unexpired entries of one network's trusted keys (key bytes and entry), for listings.
  std::vector<std::pair<std::string, TrustedKeyEntry>> collect_unexpired_trusted_keys(
      const std::string& network_name) const;

  // The URLs of the listeners that opened, in the order they first opened.
  std::vector<velmora::net::Url> get_running_listeners() const;
  // Appends `url` unless an equal URL is there.
  void add_running_listener(velmora::net::Url url);

 private:
  GlobalCtx(std::shared_ptr<config::ConfigLoader> config, velmora::async::Clock& clock,
            std::optional<boost::asio::any_io_executor> stun_executor);
  void recompute_feature_flags(const ::common::FlagsInConfig& flags);

  std::string inst_name_;
  common::Uuid id_;
  std::shared_ptr<config::ConfigLoader> config_;
  config::NetworkIdentity network_identity_;
  std::optional<std::string> net_ns_;
  velmora::async::BroadcastSender<GlobalCtxEvent> event_bus_;
  std::atomic<std::shared_ptr<const ::common::FlagsInConfig>> flags_;
  std::atomic<std::uint64_t> flags_version_{0};

  mutable std::mutex feature_flags_mutex_;  // guards base_feature_flags_ and feature_flags_
  ::common::PeerFeatureFlag base_feature_flags_;
  ::common::PeerFeatureFlag feature_flags_;
  bool base_is_whole_ = false;  // set by set_feature_flags

  mutable std::mutex hostname_mutex_;  // guards hostname_
  std::string hostname_;
  mutable std::mutex running_listeners_mutex_;  // guards running_listeners_
  std::vector<velmora::net::Url> running_listeners_;
  velmora::async::Clock& clock_;
  std::shared_ptr<credential_manager::CredentialManager> credential_manager_;
  mutable std::mutex trusted_keys_mutex_;  // guards trusted_keys_
  std::map<std::string, std::shared_ptr<const TrustedKeyMap>> trusted_keys_;
  std::unique_ptr<acl::TokenBucketManager> token_buckets_;
  std::unique_ptr<stats::StatsManager> stats_;

  // Address caches of the configuration's answers; a cached value may itself be "no address".
  VersionedCell<std::optional<velmora::net::Ipv4Inet>> cached_ipv4_;
  VersionedCell<std::optional<velmora::net::Ipv6Inet>> cached_ipv6_;
  std::atomic<std::shared_ptr<const std::optional<velmora::net::Ipv6Inet>>> public_ipv6_lease_addr_;
  std::atomic<std::uint64_t> own_addresses_version_{0};
  mutable std::mutex stun_mutex_;  // guards stun_collector_
  std::shared_ptr<StunInfoCollectorTrait> stun_collector_;
  mutable std::mutex ip_collector_mutex_;  // guards ip_collector_
  std::shared_ptr<IpCollector> ip_collector_;
  std::optional<boost::asio::any_io_executor> stun_executor_;
  std::shared_ptr<StunInfoCollector> own_stun_collector_;  // the one built here, whose loops run on stun_executor_  // the collectors' tasks run here
  mutable std::mutex public_ipv6_mutex_;  // guards public_ipv6_
  std::optional<velmora::net::Ipv6Inet> public_ipv6_;
  std::set<velmora::net::Ipv6Addr> public_ipv6_routes_;  // guarded by public_ipv6_mutex_
};

using GlobalCtxPtr = std::shared_ptr<GlobalCtx>;

}  // namespace tarnwick::global_ctx
