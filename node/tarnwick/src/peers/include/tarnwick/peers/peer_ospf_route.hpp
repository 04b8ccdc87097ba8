#pragma once
// The link-state route of one network: it learns every peer's route record, connection map and foreign networks
// from its direct neighbours, computes a least-hop and a least-cost next-hop table, and answers the peer map's
// next-hop and address-owner questions from them.
//
// Ownership: the route owns its state (PeerRouteServiceImpl); sessions, the session manager and the RPC handler
// hold it weakly, so releasing the last PeerRoute ends everything. The peer RPC manager is held weakly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/peers/route_cost_calculator.hpp"
#include "tarnwick/peers/route_provider.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"

namespace tarnwick::peers {

class PeerRouteServiceImpl;
class RouteSessionManager;

class PeerRoute : public std::enable_shared_from_this<PeerRoute> {
 public:
  static std::shared_ptr<PeerRoute> create(std::uint32_t my_peer_id, std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                           const std::shared_ptr<rpc::PeerRpcManager>& peer_rpc,
                                           boost::asio::any_io_executor ex);
  ~PeerRoute();

  std::uint32_t my_peer_id() const { return my_peer_id_; }

  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop(std::uint32_t dst);
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop_with_policy(std::uint32_t dst,
                                                                               NextHopPolicy policy);
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes();
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr);
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr);
  boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t peer_id);
  // Replaces the cost calculator, raises the database version and rebuilds both tables.
  boost::asio::awaitable<void> set_route_cost_fn(RouteCostCalculatorBox calculator);
  std::chrono::steady_clock::time_point get_peer_info_last_update_time() const;
  std::string dump() const;

 private:
  PeerRoute() = default;
  std::uint32_t my_peer_id_ = 0;
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx_;
  std::weak_ptr<rpc::PeerRpcManager> peer_rpc_;
  std::shared_ptr<PeerRouteServiceImpl> service_impl_;
};

}  // namespace tarnwick::peers
