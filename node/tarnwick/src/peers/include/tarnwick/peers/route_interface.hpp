#pragma once
// The two sides between a link-state route and the owner of its peer connections.
//
// RouteInterface: what a route asks of its owner (the peer manager of a network, or a hosted network's entry):
// the peers to synchronise with, the own peer id, facts about single peers, closing a peer, the hosted networks
// it advertises. Implementations hold only weak references, so a route never keeps its owner's tables alive.
//
// NetworkRoute: the route an owner holds. It extends the peer map's RouteProvider lookups with opening and
// closing, the proxied networks, public IPv6, the foreign-network tables, the cost calculator, groups and a dump.
// Operations marked "default" answer as written here unless a kind overrides them. InertNetworkRoute is the kind
// that knows nothing (a manager without a routing algorithm hands it to its callers).
//
// Threads: every operation may run from any task at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "tarnwick/config/network_identity.hpp"
#include "velmora/async/notifier.hpp"
#include "tarnwick/peers/handshake_messages.hpp"
#include "tarnwick/peers/route_provider.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::peers {

// (serving peer id, network name) -> what that peer advertises of the network.
using ForeignNetworkRouteInfoMap =
    std::map<std::pair<std::uint32_t, std::string>, peer_rpc::ForeignNetworkRouteInfoEntry>;

class RouteInterface {
 public:
  virtual ~RouteInterface() = default;
  // 1. The peer ids the owner offers to the route (may hold duplicates and the own id).
  virtual boost::asio::awaitable<std::vector<std::uint32_t>> list_peers() = 0;
  // 2. The owner's peer id in the route's network.
  virtual std::uint32_t my_peer_id() const = 0;
  // 3. True for the route of a network this node hosts for others.
  virtual bool is_hosted_network() const = 0;
  // 4. Disconnects the peer; failures are not reported.
  virtual boost::asio::awaitable<void> close_peer(std::uint32_t peer_id) = 0;
  // 5. The static public key the peer's connections presented (raw bytes); none while unknown.
  virtual boost::asio::awaitable<std::optional<std::string>> get_peer_public_key(std::uint32_t peer_id) = 0;
  // 6. The peer's PeerIdentityType value (0 Admin, 1 Credential, 2 SharedNode), -1 while none is recorded.
  virtual boost::asio::awaitable<std::int32_t> get_peer_identity_type(std::uint32_t peer_id) = 0;
  // 7. The foreign-network information the route advertises.
  virtual boost::asio::awaitable<ForeignNetworkRouteInfoMap> list_foreign_networks() = 0;
};
using RouteInterfaceBox = std::unique_ptr<RouteInterface>;

// Gives the route the cost of each link; the routing layer defines it (a forward declaration is enough here).
class RouteCostCalculator;
using RouteCostCalculatorPtr = std::shared_ptr<RouteCostCalculator>;

using tunnel::GroupList;  // shared list of group names

class NetworkRoute : public RouteProvider {
 public:
  // Keeps the interface, registers the route's services and starts its tasks.
  virtual boost::asio::awaitable<CommonResult<void>> open(RouteInterfaceBox interface) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop(std::uint32_t dst) = 0;
  // Default: get_next_hop, the policy ignored.
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop_with_policy(std::uint32_t dst,
                                                                               NextHopPolicy policy) override;
  // list_routes and get_peer_info stay required (RouteProvider).
  virtual boost::asio::awaitable<std::vector<velmora::net::Ipv4Network>> list_proxy_cidrs() = 0;
  virtual boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_proxy_cidrs_v6() = 0;
  virtual boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_public_ipv6_routes() = 0;
  virtual boost::asio::awaitable<std::optional<velmora::net::Ipv6Inet>> get_my_public_ipv6_addr() = 0;
  // Default: none.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> get_public_ipv6_gateway();
  // Default: no prefix, no leases.
  virtual boost::asio::awaitable<api::instance::ListPublicIpv6InfoResponse> list_public_ipv6_info();
  // Defaults: none.
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr) override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr) override;
  // Default: by the address family.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ip(boost::asio::ip::address addr);
  // Defaults: empty.
  virtual boost::asio::awaitable<std::vector<std::uint32_t>> list_foreign_network_owners(
      const config::NetworkIdentity& identity);
  virtual boost::asio::awaitable<std::vector<std::pair<peer_rpc::ForeignNetworkRouteInfoKey,
                                                       peer_rpc::ForeignNetworkRouteInfoEntry>>>
  list_foreign_network_infos();
  virtual boost::asio::awaitable<peer_rpc::RouteForeignNetworkSummary> get_foreign_network_summary();
  // Default: none.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> get_my_peer_id_in_foreign_network(
      const std::string& network_name, std::uint32_t peer_id);
  // Default: the calculator is released unused.
  virtual boost::asio::awaitable<void> set_route_cost_fn(RouteCostCalculatorPtr calculator);
  virtual boost::asio::awaitable<std::chrono::steady_clock::time_point> get_peer_info_last_update_time() = 0;
  // Notified (notify_all) whenever get_peer_info_last_update_time moves, so that a watcher of the records can sleep
  // until then. Default: none (the time must be read again to see a change).
  virtual std::shared_ptr<velmora::async::Notifier> peer_info_changes() { return nullptr; }
  // Never waits.
  virtual GroupList get_peer_groups(std::uint32_t peer_id) = 0;
  // Default: nothing.
  virtual boost::asio::awaitable<void> refresh_acl_groups();
  // Defaults: the address lookup, then get_peer_groups; an empty list for an unowned address.
  virtual boost::asio::awaitable<GroupList> get_peer_groups_by_ip(boost::asio::ip::address addr);
  virtual boost::asio::awaitable<GroupList> get_peer_groups_by_ipv4(boost::asio::ip::address_v4 addr);
  // Default: "this route implementation does not support dump".
  virtual boost::asio::awaitable<std::string> dump();
  // The owner's peer list changed in a way its peer events do not show (a hosted network's peers behind other
  // public nodes come and go with the node's own routes): read it again at the next update. Default: nothing.
  virtual void peer_list_changed() {}
};
using NetworkRoutePtr = std::shared_ptr<NetworkRoute>;

// Knows nothing: no next hops, no owners, empty lists, opening succeeds and keeps nothing; every operation with a
// default in the family (the dump text among them) keeps it.
class InertNetworkRoute final : public NetworkRoute {
 public:
  boost::asio::awaitable<CommonResult<void>> open(RouteInterfaceBox interface) override;
  boost::asio::awaitable<void> close() override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop(std::uint32_t dst) override;
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override;
  boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t peer_id) override;
  boost::asio::awaitable<std::vector<velmora::net::Ipv4Network>> list_proxy_cidrs() override;
  boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_proxy_cidrs_v6() override;
  boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_public_ipv6_routes() override;
  boost::asio::awaitable<std::optional<velmora::net::Ipv6Inet>> get_my_public_ipv6_addr() override;
  boost::asio::awaitable<std::chrono::steady_clock::time_point> get_peer_info_last_update_time() override;
  GroupList get_peer_groups(std::uint32_t peer_id) override;
  PeerLookup try_peer_id_by_ipv4_now(boost::asio::ip::address_v4, std::uint32_t&) override { return PeerLookup::Absent; }

 private:
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

// A network route whose lookups come from a StaticRoute set by hand (tests and fixed set-ups); the rest is inert.
class StaticNetworkRoute final : public NetworkRoute {
 public:
  StaticNetworkRoute() : table_(std::make_shared<StaticRoute>()) {}
  StaticRoute& table() { return *table_; }
  // The interface given at open (none before).
  RouteInterface* opened_interface() const { return interface_.get(); }

  boost::asio::awaitable<CommonResult<void>> open(RouteInterfaceBox interface) override;
  boost::asio::awaitable<void> close() override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop(std::uint32_t dst) override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop_with_policy(std::uint32_t dst,
                                                                               NextHopPolicy policy) override;
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override;
  boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t peer_id) override;
  boost::asio::awaitable<PublicServerMark> get_public_server_mark(std::uint32_t peer_id) override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr) override;
  PeerLookup try_peer_id_by_ipv4_now(boost::asio::ip::address_v4 addr, std::uint32_t& peer_id) override {
    return table_->try_peer_id_by_ipv4_now(addr, peer_id);
  }
  std::optional<std::uint32_t> virtual_ip_owner_now(const boost::asio::ip::address& addr) override {
    return table_->virtual_ip_owner_now(addr);
  }
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr) override;
  boost::asio::awaitable<std::vector<velmora::net::Ipv4Network>> list_proxy_cidrs() override;
  boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_proxy_cidrs_v6() override;
  boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_public_ipv6_routes() override;
  boost::asio::awaitable<std::optional<velmora::net::Ipv6Inet>> get_my_public_ipv6_addr() override;
  boost::asio::awaitable<std::chrono::steady_clock::time_point> get_peer_info_last_update_time() override;
  GroupList get_peer_groups(std::uint32_t peer_id) override;

 private:
  const std::shared_ptr<StaticRoute> table_;
  RouteInterfaceBox interface_;
};

}  // namespace tarnwick::peers
