#pragma once
// Public IPv6 leases between the nodes of one network: the selected provider (the reachable provider with the
// smallest instance id), its lease table (one /128 per instance out of the provider prefix, 120 s per lease), the
// address choice, and the server side of the PublicIpv6AddrRpc service.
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
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peer_rpc.svc.hpp"
#include "velmora/async/clock.hpp"
#include "tarnwick/peers/public_ipv6_candidates.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::peers {

using InstId = std::array<std::uint8_t, 16>;
using WallClock = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kPublicIpv6LeaseLife{120};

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

class PublicIpv6State {
 public:
  // What routing offers the public-IPv6 code.
  struct RouteView {
    std::function<std::uint32_t()> my_peer_id;
    std::function<std::vector<PublicIpv6ProviderCandidate>()> list_provider_candidates;
    // The local addresses a provider never leases (its interfaces' IPv6 addresses and its public IPv6 address).
    std::function<std::vector<velmora::net::Ipv6Addr>()> local_ipv6_addresses;
    std::function<WallClock()> now;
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

 private:
  // Under lease_table_mutex_: a table kept for an earlier provider holds none of this one's leases.
  void drop_table_of_another_provider(const PublicIpv6Provider& provider);

  RouteView view_;
  mutable std::mutex lease_table_mutex_;  // guards lease_table_; held across one whole table update
  std::optional<PublicIpv6LeaseTable> lease_table_;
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

}  // namespace tarnwick::peers
