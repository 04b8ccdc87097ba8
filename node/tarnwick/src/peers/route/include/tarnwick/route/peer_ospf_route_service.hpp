#pragma once
// The shared state of one link-state route and the operations that keep it current: the own record and its
// republication, the rebuild of both tables with the cached connection bitmap, the foreign-network owner indexes,
// the trust of group and credential proofs, the merge rules of received records, and the expiry of stale ones.
//
// Time: everything reads the instance's Clock (monotonic for intervals, wall time for record stamps), so tests run
// the hour-long rules on a manual clock.

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarnwick/common/rate_limited_log.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/route/peer_ospf_route_records.hpp"
#include "tarnwick/route/peer_ospf_route_table.hpp"
#include "tarnwick/peers/route_cost_calculator.hpp"
#include "tarnwick/peers/route_interface.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/semaphore.hpp"

namespace tarnwick::peers {

class SyncRouteSession;

// The directly connected peers as the route interface last reported them, for one peer-list version.
struct InterfacePeerSnapshot {
  std::uint64_t version = 0;
  std::set<std::uint32_t> peers;
  std::map<std::uint32_t, std::optional<peer_rpc::PeerIdentityType>> identity_types;
};

// The connection bitmap: peers ascending with their connection versions, and the n x n matrix, row-major, least
// significant bit first in each byte.
peer_rpc::RouteConnBitmap encode_conn_bitmap(const std::map<std::uint32_t, std::uint32_t>& peers,
                                             const std::map<std::uint32_t, std::set<std::uint32_t>>& rows);
struct DecodedConnBitmap {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> peers;  // (peer id, version) in list order
  std::vector<std::set<std::uint32_t>> rows;                   // connected set of each listed peer
};
inline constexpr std::size_t kMaxSyncPeerIds = 65536;
// The most links one request may describe: a full mesh of 1024 peers. Every link decoded is kept as an entry of its
// peer's connected set (some 40 bytes) and becomes an edge of every rebuild, while a bitmap spends one bit on it, so
// a 2 MB bitmap of all ones (4096 peers) cost 1.3 GB and seconds of the instance's thread, and a 32 MB one more than
// the machine holds.
inline constexpr std::size_t kMaxSyncLinks = 1U << 20;
// Refuses a bitmap shorter than n*n bits, more than kMaxSyncPeerIds peers and more than kMaxSyncLinks links.
std::optional<DecodedConnBitmap> decode_conn_bitmap(const peer_rpc::RouteConnBitmap& bitmap);

// The record a peer that is only mentioned gets until its own arrives (version 0 holds no information).
peer_rpc::RoutePeerInfo filler_route_record(std::chrono::system_clock::time_point now);

class PeerRouteServiceImpl {
 public:
  PeerRouteServiceImpl(std::uint32_t my_peer_id, std::shared_ptr<global_ctx::GlobalCtx> global_ctx);
  ~PeerRouteServiceImpl();
  PeerRouteServiceImpl(const PeerRouteServiceImpl&) = delete;
  PeerRouteServiceImpl& operator=(const PeerRouteServiceImpl&) = delete;

  const std::uint32_t my_peer_id;
  const std::uint64_t my_peer_route_id;
  const std::shared_ptr<global_ctx::GlobalCtx> global_ctx;
  boost::asio::any_io_executor executor;  // where the route's tasks run; set by the route before it opens

  velmora::async::ShardedMap<std::uint32_t, std::shared_ptr<SyncRouteSession>> sessions;
  RouteTable route_table;
  RouteTable route_table_with_cost;
  SyncedRouteInfo synced_route_info;
  mutable std::mutex foreign_owner_mutex;  // guards the two foreign-network indexes
  std::vector<std::pair<config::NetworkIdentity, std::vector<std::uint32_t>>> foreign_network_owner_map;
  std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> foreign_network_my_peer_id_map;
  mutable std::mutex cached_local_conn_map_mutex;  // guards cached_local_conn_map
  peer_rpc::RouteConnBitmap cached_local_conn_map;
  AtomicVersion cached_local_conn_map_version;
  mutable std::shared_mutex cost_calculator_mutex;  // guards cost_calculator
  RouteCostCalculatorPtr cost_calculator;
  velmora::async::Mutex interface_mutex;  // guards interface; may be held across one call on it
  RouteInterfaceBox interface;
  std::mutex snapshot_mutex;  // guards snapshot
  std::shared_ptr<const InterfacePeerSnapshot> snapshot;
  std::atomic<std::uint64_t> peer_list_version{1};
  std::atomic<std::uint64_t> peer_list_version_seen{0};
  std::atomic<std::int64_t> last_update_my_foreign_network{INT64_MIN};  // monotonic ns; INT64_MIN: never
  std::atomic<std::int64_t> peer_info_last_update;                      // monotonic ns
  // Notified (notify_all) at each update of peer_info_last_update. Shared: a waiter keeps it alive, so a wait
  // that is cancelled after the route is gone still finds its notifier.
  const std::shared_ptr<velmora::async::Notifier> peer_info_changes = std::make_shared<velmora::async::Notifier>();
  std::mutex own_record_mutex;  // serialises update_my_peer_info; guards own_public_ipv6_lease
  std::optional<velmora::net::Ipv6Inet> own_public_ipv6_lease;  // announced in the own record

  velmora::async::Clock& clock() const { return global_ctx->clock(); }
  std::chrono::system_clock::time_point wall_now() const { return clock().wall_now(); }

  // Builds the own record and stores it under a new version when it changed or is older than 3600 s.
  bool update_my_peer_info();
  // Announces `lease` as the own record's public IPv6 lease; when that changed the record, recomputes the tables.
  // True when the own record changed.
  bool set_own_public_ipv6_lease(const std::optional<velmora::net::Ipv6Inet>& lease);
  void update_peer_info_last_update();
  void rebuild_route_tables();
  void update_route_table_and_cached_local_conn_bitmap();
  void update_foreign_network_owner_map();
  std::vector<std::uint32_t> list_foreign_network_owners(const config::NetworkIdentity& identity) const;
  std::optional<std::uint32_t> get_my_peer_id_in_foreign_network(const std::string& network_name,
                                                                 std::uint32_t peer_id) const;

  // Group trust of the given records against the local declarations.
  void update_group_trusts(const std::vector<peer_rpc::RoutePeerInfo>& records,
                           const std::vector<::acl::GroupIdentity>& identities, bool no_secret);
  std::vector<::acl::GroupIdentity> collect_acl_group_identities() const;
  // Rebuilds the trusted credentials and keys; returns the peers removed as untrusted (ascending).
  std::vector<std::uint32_t> update_credential_trusts();

  // Inserts empty records for listed peers without one; raises the version when it inserted.
  void fill_missing_route_records(const std::set<std::uint32_t>& peers);
  // Stores a peer's connections when `version` is newer than the stored one.
  bool update_conn_info(std::uint32_t peer_id, std::uint32_t version, std::set<std::uint32_t> connected);

  // One pass of the expiry: peers older than 3660 s, or 90 s when unroutable; foreign entries older than 3660 s.
  // Returns the peers removed as untrusted by the trust refresh that follows.
  std::vector<std::uint32_t> clear_expired_once();

  // The directly connected peers, fetched again only when peer_list_version moved.
  boost::asio::awaitable<std::shared_ptr<const InterfacePeerSnapshot>> snapshot_interface_peers();
  // Asks the peer manager to close each peer, in order; nothing without an interface.
  boost::asio::awaitable<void> disconnect_untrusted_peers(const std::vector<std::uint32_t>& peers);

  // Key-forgery refusals per peer (a record whose key differs from what its peer presented directly, or that
  // changes a held key and does not come from the peer itself).
  std::mutex forged_mutex;  // guards forged_key_refusals
  std::map<std::uint32_t, std::uint64_t> forged_key_refusals;
  // "my peer id is duplicated", at most once per 10 s.
  common::RateLimitedLog duplicate_id_log;

  bool is_reachable(std::uint32_t peer_id) const { return route_table.valid_next_hop(peer_id).has_value(); }
  std::string debug() const;

 private:
  std::pair<std::vector<std::uint32_t>, global_ctx::TrustedKeyMap> verify_credential_trusts(
      const std::optional<std::string>& network_secret);
  std::set<std::string> previous_trusted_keys_;
};

}  // namespace tarnwick::peers
