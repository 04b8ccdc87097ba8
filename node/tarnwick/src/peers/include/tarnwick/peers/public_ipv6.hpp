#pragma once
// Public IPv6 leases between the nodes of one network: the selected provider (the reachable provider with the
// smallest instance id), its lease table (one /128 per instance out of the provider prefix, 120 s per lease), the
// address choice, and the server side of the PublicIpv6AddrRpc service; the client side (taking and renewing this
// node's own lease, announcing it in the own route record) and the publication of the own address and of the other
// peers' leased addresses into the instance context.
//
// A lease call must come from the peer it names (`peer_id` equal to the RPC sender), for the instance id routing
// lists for that peer; a live lease held by another reachable peer is not taken over ("lease owner mismatch").
// One update of the table (prune, change, store) runs under the table's lock; the local IP list is read before.
//
// Threads: the state's operations may be called from any task of the instance's executor; each lock is held only
// for a copy, a comparison or one update, never across a wait.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_instance.pb.h"
#include "peer_rpc.svc.hpp"
#include "tarnwick/global_ctx/global_ctx_event.hpp"
#include "velmora/async/clock.hpp"
#include "tarnwick/peers/public_ipv6_candidates.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::peers {

using InstId = std::array<std::uint8_t, 16>;
using WallClock = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kPublicIpv6LeaseLife{120};
// The client asks again every kPublicIpv6ClientInterval and renews a lease that ends within kPublicIpv6RenewAhead.
inline constexpr std::chrono::seconds kPublicIpv6ClientInterval{5};
inline constexpr std::chrono::seconds kPublicIpv6RenewAhead{40};
inline constexpr std::uint32_t kPublicIpv6CallTimeoutMs = 3000;

struct PublicIpv6Provider {
  std::uint32_t peer_id = 0;
  InstId inst_id{};
  velmora::net::Ipv6Inet prefix;  // host bits cleared
  bool operator==(const PublicIpv6Provider&) const = default;
};

struct PublicIpv6Lease {
  WallClock valid_until;
  InstId inst_id{};
  std::uint32_t peer_id = 0;  // the owner: who last acquired or renewed it
  bool reused = false;
  velmora::net::Ipv6Inet addr;
  bool operator==(const PublicIpv6Lease&) const = default;
};

// The lease this node holds as a client. `provider` is the provider selected when the lease was taken, not what
// the reply said about itself.
struct PublicIpv6ClientLease {
  PublicIpv6Provider provider;
  std::uint32_t peer_id = 0;
  InstId inst_id{};
  velmora::net::Ipv6Inet leased_addr;
  WallClock valid_until;
  bool reused = false;
  bool operator==(const PublicIpv6ClientLease&) const = default;
};

struct PublicIpv6LeaseTable {
  PublicIpv6Provider provider;
  std::map<InstId, PublicIpv6Lease> leases;
  bool operator==(const PublicIpv6LeaseTable&) const = default;
};

// Among the reachable providers with an instance id and a prefix, the smallest instance id (the earlier entry on
// equal ids).
std::optional<PublicIpv6Provider> select_public_ipv6_provider(const std::vector<PublicIpv6ProviderCandidate>& candidates);

// The snapshot's leases that are still valid at `now`, under `provider` (an absent snapshot: an empty table).
PublicIpv6LeaseTable prune_expired_leases(const PublicIpv6Provider& provider,
                                          const std::optional<PublicIpv6LeaseTable>& snapshot, WallClock now);

// The address for `inst_id` inside `prefix` that `used` does not hold: offsets from the instance id modulo
// 2^host_bits - 1, plus one, walking upwards and wrapping; never the network address of a prefix shorter than
// /128; a /128 gives the prefix address itself, a /0 nothing.
std::optional<velmora::net::Ipv6Addr> choose_lease_address(const velmora::net::Ipv6Inet& prefix, const InstId& inst_id,
                                                           const std::vector<velmora::net::Ipv6Addr>& used);
// The same with the addresses in use as a test.
std::optional<velmora::net::Ipv6Addr> choose_lease_address(const velmora::net::Ipv6Inet& prefix, const InstId& inst_id,
                                                           const std::function<bool(const velmora::net::Ipv6Addr&)>& is_used);

// A leased address a node may hold under `provider`: a /128 inside the provider's prefix, not the prefix's network
// address unless the prefix is itself a /128. Replies and announced leases that fail it are not believed: a
// provider (or a peer) cannot make this node route an address outside the prefix.
bool is_lease_inside_provider_prefix(const velmora::net::Ipv6Inet& lease, const PublicIpv6Provider& provider);

class PublicIpv6State {
 public:
  // What routing offers the public-IPv6 code.
  struct RouteView {
    std::function<std::uint32_t()> my_peer_id;
    std::function<std::vector<PublicIpv6ProviderCandidate>()> list_provider_candidates;
    // The local addresses a provider never leases (its interfaces' IPv6 addresses and its public IPv6 address).
    std::function<std::vector<velmora::net::Ipv6Addr>()> local_ipv6_addresses;
    std::function<WallClock()> now;
    // The client side; an empty function reads as off, none or "nothing to do".
    std::function<bool()> auto_enabled{};  // the configuration's ipv6_public_addr_auto, read on every pass
    std::function<InstId()> my_inst_id{};
    // Writes the lease into the own route record; true when the record changed.
    std::function<bool(const std::optional<velmora::net::Ipv6Inet>&)> set_own_public_ipv6_lease{};
    std::function<void(std::string_view reason)> request_route_sync{};
    // A client of the lease service at `provider_peer_id`, calling as this node; null once the RPC manager is gone.
    std::function<std::shared_ptr<::peer_rpc::PublicIpv6AddrRpc>(std::uint32_t provider_peer_id)> lease_client{};
    // The instance context's address cell, route set and event bus.
    std::function<void(const std::optional<velmora::net::Ipv6Inet>&)> publish_own_address{};
    std::function<void(const std::set<velmora::net::Ipv6Addr>&)> publish_routes{};
    std::function<void(global_ctx::GlobalCtxEvent)> issue_event{};
  };
  explicit PublicIpv6State(RouteView view) : view_(std::move(view)) {}

  const RouteView& view() const { return view_; }
  std::optional<PublicIpv6LeaseTable> snapshot_lease_table() const;
  bool store_lease_table(std::optional<PublicIpv6LeaseTable> table);
  // Removes the table when `provider` is absent or not the table's.
  void reset_lease_table_on_provider_change(const std::optional<PublicIpv6Provider>& provider);

  // The shared core of AcquireLease (`requested` none, `must_exist` false) and RenewLease: a lease, or the
  // reply's error text.
  velmora::Result<PublicIpv6Lease, std::string> allocate_or_renew_lease(std::uint32_t requester, const InstId& inst_id,
                                                                        const std::optional<velmora::net::Ipv6Inet>& requested,
                                                                        bool must_exist);
  // ReleaseLease's change: removes the requester's own lease of `inst_id`; true when it did.
  bool release_lease(std::uint32_t requester, const InstId& inst_id);
  // One pass of the provider's maintenance: reset on a provider change, and as the provider prune and store.
  void maintain_once();
  // The provider's view for the management API: with this node the selected provider, its prefix and its live
  // leases ordered by peer id, instance id, address and length (the table is not changed); otherwise none and
  // an empty list.
  ::api::instance::ListPublicIpv6InfoResponse list_info() const;

  std::optional<PublicIpv6ClientLease> snapshot_client_lease() const;
  // Replaces the held lease when it differs; true when it did.
  bool store_client_lease(std::optional<PublicIpv6ClientLease> lease);
  // What was last published: this node's public address, the other peers' leased addresses.
  std::optional<velmora::net::Ipv6Inet> own_address() const;
  std::set<velmora::net::Ipv6Inet> routes() const;

  // One pass of the client: with ipv6_public_addr_auto on, takes a lease from the selected provider or renews the
  // held one once it ends within kPublicIpv6RenewAhead; drops it when the provider changes, goes or the lease runs
  // out; announces a changed lease in the own route record and publishes.
  boost::asio::awaitable<void> sync_client_once();
  // Recomputes and publishes the own address (the held lease, overridden by what the own route record announces;
  // none with ipv6_public_addr_auto off) and the route set (the leases other reachable peers announce inside the
  // selected provider's prefix); each change is written into the context and issued as an event.
  void refresh_routes(const std::vector<PublicIpv6ProviderCandidate>& candidates);
  void refresh_routes_now();
  // Routing's hook after its route information changed: drops the lease table of a provider no longer selected,
  // withdraws a client lease of such a provider, publishes. True when the own route record changed.
  bool on_route_update(const std::vector<PublicIpv6ProviderCandidate>& candidates);

 private:
  // After a pass changed the held lease: announce it, publish, and sync the route when the record changed.
  void announce_client_lease();

  // Under lease_table_mutex_: a table kept for an earlier provider holds none of this one's leases.
  void drop_table_of_another_provider(const PublicIpv6Provider& provider);
  // Under lease_table_mutex_: rebuilds the address index and the expiry bound from lease_table_.
  void reindex_lease_table();
  // Under lease_table_mutex_: whether a lease of the stored table ended at or before `now` (the bound is made
  // exact when it says perhaps).
  bool stored_table_has_expired_lease(WallClock now);

  RouteView view_;
  mutable std::mutex lease_table_mutex_;  // guards lease_table_; held across one whole table update
  std::optional<PublicIpv6LeaseTable> lease_table_;
  // Derived from lease_table_ under the same lock, so that a call on a large table walks none of it: the leased
  // addresses, and a time at or before every lease's end (renewals only move ends later, so it stays a bound).
  std::multiset<velmora::net::Ipv6Addr> leased_addrs_;
  WallClock earliest_expiry_bound_ = WallClock::max();
  mutable std::mutex client_lease_mutex_;  // guards client_lease_
  std::optional<PublicIpv6ClientLease> client_lease_;
  mutable std::mutex own_address_mutex_;  // guards own_address_; held while its event is issued
  std::optional<velmora::net::Ipv6Inet> own_address_;
  mutable std::mutex routes_mutex_;  // guards routes_; held while its event is issued
  std::set<velmora::net::Ipv6Inet> routes_;
};

// The server side of PublicIpv6AddrRpc over a state it holds weakly.
class PublicIpv6AddrRpcHandler final : public ::peer_rpc::PublicIpv6AddrRpc {
 public:
  explicit PublicIpv6AddrRpcHandler(std::weak_ptr<PublicIpv6State> state) : state_(std::move(state)) {}

  proto::RpcTask<::peer_rpc::Ipv6PublicAddrLeaseReply> acquire_lease(
      proto::BaseController controller, ::peer_rpc::AcquireIpv6PublicAddrLeaseRequest request) override;
  proto::RpcTask<::peer_rpc::Ipv6PublicAddrLeaseReply> renew_lease(
      proto::BaseController controller, ::peer_rpc::RenewIpv6PublicAddrLeaseRequest request) override;
  proto::RpcTask<::common::Void> release_lease(proto::BaseController controller,
                                               ::peer_rpc::ReleaseIpv6PublicAddrLeaseRequest request) override;
  proto::RpcTask<::peer_rpc::Ipv6PublicAddrLeaseReply> get_lease(
      proto::BaseController controller, ::peer_rpc::GetIpv6PublicAddrLeaseRequest request) override;

 private:
  std::weak_ptr<PublicIpv6State> state_;
};

// The provider's maintenance task: owns the state for the route's life. With the provider switch off it only
// keeps the state (so the handlers answer as a non-provider); otherwise a pass every 15 s on `clock`.
boost::asio::awaitable<void> run_lease_maintenance(std::shared_ptr<PublicIpv6State> state, bool provider_switch,
                                                  velmora::async::Clock& clock);
// The client task: a pass at once, then one every kPublicIpv6ClientInterval on `clock`, for the route's life.
boost::asio::awaitable<void> sync_public_ipv6_client_state(std::shared_ptr<PublicIpv6State> state,
                                                           velmora::async::Clock& clock);

}  // namespace tarnwick::peers
