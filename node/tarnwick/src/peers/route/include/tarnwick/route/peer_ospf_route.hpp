#pragma once
// The link-state route of one network: it learns every peer's route record, connection map and foreign networks
// from its direct neighbours, computes a least-hop and a least-cost next-hop table, and answers the peer map's
// next-hop and address-owner questions from them.
//
// Ownership: the route owns its state (PeerRouteServiceImpl) and its task set; sessions, the session manager and
// the RPC handler hold the state weakly, so releasing the last PeerRoute ends everything. The peer RPC manager is
// held weakly. The route owns the public-IPv6 lease state: its lease service, provider maintenance, client task and
// the route-change hook (once a second) run with the route's tasks.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/route/peer_ospf_route_service.hpp"
#include "tarnwick/route/peer_ospf_route_sync.hpp"
#include "tarnwick/peers/public_ipv6.hpp"
#include "tarnwick/peers/route_cost_calculator.hpp"
#include "tarnwick/peers/route_interface.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::peers {

class PeerRoute final : public NetworkRoute, public std::enable_shared_from_this<PeerRoute> {
 public:
  // `ex` runs the route's tasks (the instance's scheduler).
  static std::shared_ptr<PeerRoute> create(std::uint32_t my_peer_id, std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                           const std::shared_ptr<rpc::PeerRpcManager>& peer_rpc,
                                           boost::asio::any_io_executor ex);
  ~PeerRoute() override;

  std::uint32_t my_peer_id() const { return my_peer_id_; }
  const std::shared_ptr<PeerRouteServiceImpl>& service_impl() const { return service_impl_; }
  const std::shared_ptr<PublicIpv6State>& public_ipv6() const { return public_ipv6_; }
  RouteSessionManager& session_mgr() { return session_mgr_; }

  // Keeps the interface, refreshes the own records, registers OspfRouteRpc under the network name and starts the
  // own-record routine, the session maintenance and the expiry. Without a peer RPC manager only the interface is
  // kept.
  boost::asio::awaitable<CommonResult<void>> open(RouteInterfaceBox interface) override;
  boost::asio::awaitable<void> close() override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop(std::uint32_t dst) override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop_with_policy(std::uint32_t dst,
                                                                               NextHopPolicy policy) override;
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override;
  boost::asio::awaitable<std::vector<velmora::net::Ipv4Network>> list_proxy_cidrs() override;
  boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_proxy_cidrs_v6() override;
  boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_public_ipv6_routes() override;
  boost::asio::awaitable<std::optional<velmora::net::Ipv6Inet>> get_my_public_ipv6_addr() override;
  // The provider of the held client lease: where IPv6 packets to addresses no peer owns are sent.
  boost::asio::awaitable<std::optional<std::uint32_t>> get_public_ipv6_gateway() override;
  boost::asio::awaitable<api::instance::ListPublicIpv6InfoResponse> list_public_ipv6_info() override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr) override;
  PeerLookup try_peer_id_by_ipv4_now(boost::asio::ip::address_v4 addr, std::uint32_t& peer_id) override;
  std::optional<std::uint32_t> virtual_ip_owner_now(const boost::asio::ip::address& addr) override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr) override;
  boost::asio::awaitable<std::vector<std::uint32_t>> list_foreign_network_owners(
      const config::NetworkIdentity& identity) override;
  boost::asio::awaitable<std::vector<std::pair<peer_rpc::ForeignNetworkRouteInfoKey,
                                               peer_rpc::ForeignNetworkRouteInfoEntry>>>
  list_foreign_network_infos() override;
  boost::asio::awaitable<peer_rpc::RouteForeignNetworkSummary> get_foreign_network_summary() override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_my_peer_id_in_foreign_network(
      const std::string& network_name, std::uint32_t peer_id) override;
  // Replaces the calculator, raises the database version and rebuilds both tables.
  boost::asio::awaitable<void> set_route_cost_fn(RouteCostCalculatorPtr calculator) override;
  boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t peer_id) override;
  boost::asio::awaitable<PublicServerMark> get_public_server_mark(std::uint32_t peer_id) override;
  boost::asio::awaitable<std::chrono::steady_clock::time_point> get_peer_info_last_update_time() override;
  std::shared_ptr<velmora::async::Notifier> peer_info_changes() override;
  GroupList get_peer_groups(std::uint32_t peer_id) override;
  boost::asio::awaitable<void> refresh_acl_groups() override;
  boost::asio::awaitable<std::string> dump() override;
  // Raises the peer-list version: the interface's list is read again at the next own-record update (within 1 s).
  void peer_list_changed() override;

  // Brings the own record, connectivity and foreign networks in line; true when any changed.
  boost::asio::awaitable<bool> update_my_infos();
  std::string debug() const;

 private:
  PeerRoute(std::uint32_t my_peer_id, std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
            std::weak_ptr<rpc::PeerRpcManager> peer_rpc, std::shared_ptr<PeerRouteServiceImpl> service,
            boost::asio::any_io_executor ex);

  std::uint32_t my_peer_id_;
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx_;
  std::weak_ptr<rpc::PeerRpcManager> peer_rpc_;
  std::shared_ptr<PeerRouteServiceImpl> service_impl_;
  RouteSessionManager session_mgr_;
  std::shared_ptr<PublicIpv6State> public_ipv6_;
  std::mutex tasks_mutex_;  // guards tasks_
  velmora::async::ReapedTaskSet tasks_;
};

// What the peer manager's options take to build its route: a PeerRoute whose tasks run on `ex`.
std::function<NetworkRoutePtr(std::uint32_t, global_ctx::GlobalCtxPtr, std::shared_ptr<rpc::PeerRpcManager>)>
peer_ospf_route_factory(boost::asio::any_io_executor ex);

// Brings the own records in line once a second and after peer events; wakes the sessions on a change.
boost::asio::awaitable<void> update_my_peer_info_routine(std::shared_ptr<PeerRouteServiceImpl> service,
                                                         RouteSessionManager session_mgr);
// Removes stale records once a minute.
boost::asio::awaitable<void> clear_expired_peer(std::shared_ptr<PeerRouteServiceImpl> service);
// update_my_infos on a route state (for the routine and tests).
boost::asio::awaitable<bool> update_my_infos(PeerRouteServiceImpl& service);

}  // namespace tarnwick::peers
