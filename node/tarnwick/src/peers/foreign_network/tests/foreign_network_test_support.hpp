#pragma once
// Public nodes of the hosted-network tests: a peer manager of network "pub" with a ForeignNetworkManager plugged in
// and attached, its own route answering only what the type-10 branch asks (which public node serves which hosted
// members, and as whom), and one static route shared by the entries it hosts.

#include <gtest/gtest.h>

#include "../../tests/peer_manager_test_support.hpp"
#include "tarnwick/foreign_network/foreign_network_manager.hpp"

namespace tarnwick::foreign_network::fn_testing {

using peers::pm_testing::kStop;
using peers::pm_testing::ManagedNode;
using velmora::testing::run_coro;

// The public node's own route as far as the receive branch and the packet loop ask it: which hosted networks its
// peers serve, with which members, under which own peer id there.
class ForeignInfoRoute final : public peers::NetworkRoute {
 public:
  using Infos = std::vector<std::pair<peer_rpc::ForeignNetworkRouteInfoKey, peer_rpc::ForeignNetworkRouteInfoEntry>>;
  Infos infos;
  void serve(std::uint32_t owner, const std::string& network, std::uint32_t owner_id_there,
             std::vector<std::uint32_t> members) {
    peer_rpc::ForeignNetworkRouteInfoKey key;
    key.set_peer_id(owner);
    key.set_network_name(network);
    peer_rpc::ForeignNetworkRouteInfoEntry entry;
    entry.set_my_peer_id_for_this_network(owner_id_there);
    for (auto m : members) entry.add_foreign_peer_ids(m);
    infos.emplace_back(key, entry);
  }
  boost::asio::awaitable<CommonResult<void>> open(peers::RouteInterfaceBox) override { co_return CommonResult<void>{}; }
  boost::asio::awaitable<void> close() override { co_return; }
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop(std::uint32_t) override { co_return std::nullopt; }
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override {
    co_return std::vector<api::instance::Route>{};
  }
  boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::vector<velmora::net::Ipv4Network>> list_proxy_cidrs() override {
    co_return std::vector<velmora::net::Ipv4Network>{};
  }
  boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_proxy_cidrs_v6() override {
    co_return std::set<velmora::net::Ipv6Network>{};
  }
  boost::asio::awaitable<std::set<velmora::net::Ipv6Network>> list_public_ipv6_routes() override {
    co_return std::set<velmora::net::Ipv6Network>{};
  }
  boost::asio::awaitable<std::optional<velmora::net::Ipv6Inet>> get_my_public_ipv6_addr() override { co_return std::nullopt; }
  boost::asio::awaitable<std::chrono::steady_clock::time_point> get_peer_info_last_update_time() override {
    co_return std::chrono::steady_clock::time_point{};
  }
  tunnel::GroupList get_peer_groups(std::uint32_t) override { return {}; }
  boost::asio::awaitable<Infos> list_foreign_network_infos() override { co_return infos; }
  // The public nodes (their ids in the own network) that serve a network of that name.
  boost::asio::awaitable<std::vector<std::uint32_t>> list_foreign_network_owners(
      const config::NetworkIdentity& identity) override {
    std::vector<std::uint32_t> owners;
    for (const auto& [key, info] : infos) {
      if (key.network_name() == identity.network_name) owners.push_back(key.peer_id());
    }
    co_return owners;
  }
  // The public node that is `peer_id` inside `network_name`.
  boost::asio::awaitable<std::optional<std::uint32_t>> get_my_peer_id_in_foreign_network(
      const std::string& network_name, std::uint32_t peer_id) override {
    for (const auto& [key, info] : infos) {
      if (key.network_name() == network_name && info.my_peer_id_for_this_network() == peer_id) co_return key.peer_id();
    }
    co_return std::nullopt;
  }
};

struct PublicNode {
  ManagedNode node;
  ForeignNetworkManagerPtr fnm;
  std::shared_ptr<ForeignInfoRoute> own_route = std::make_shared<ForeignInfoRoute>();
  // The route every hosted entry of this node opens (the tests host one network at a time).
  std::shared_ptr<peers::StaticNetworkRoute> hosted_route = std::make_shared<peers::StaticNetworkRoute>();
};

// A public node of network "pub" (secret "pub-secret") whose own route is `own_route` and whose hosted networks
// open `hosted_route`; with `routing`, both its own network and every hosted one run the route it builds instead.
inline PublicNode make_public_node(boost::asio::io_context& io, std::uint32_t peer_id, bool secure = true,
                                   const std::function<void(::common::FlagsInConfig&)>& flags = {},
                                   const peers::PeerManager::RouteFactory& routing = {}) {
  PublicNode p;
  p.node.node = peers::peer_testing::make_node(
      {.peer_id = peer_id, .network = "pub", .secret = "pub-secret", .secure = secure});
  auto f = p.node.node.ctx->get_flags();
  if (flags) flags(f);
  p.node.node.ctx->set_flags(f);
  p.node.node.config->set_flags(f);
  ForeignNetworkManager::Options fnm_options;
  auto hosted = p.hosted_route;
  fnm_options.route_factory = [hosted](std::uint32_t, global_ctx::GlobalCtxPtr, std::shared_ptr<rpc::PeerRpcManager>) {
    return hosted;
  };
  if (routing) fnm_options.route_factory = routing;
  p.fnm = ForeignNetworkManager::create(p.node.node.ctx, io.get_executor(), std::move(fnm_options));
  auto [tx, rx] = peers::PeerManager::make_nic_channel(64);
  p.node.nic.emplace(std::move(rx));
  peers::PeerManager::Options options;
  options.my_peer_id = peer_id;
  options.foreign_networks = p.fnm;
  auto route = p.own_route;
  options.route_factory = [route](std::uint32_t, global_ctx::GlobalCtxPtr, std::shared_ptr<rpc::PeerRpcManager>) {
    return route;
  };
  if (routing) options.route_factory = routing;
  p.node.pm = peers::PeerManager::create(p.node.node.ctx, std::move(tx), io.get_executor(), std::move(options)).value();
  p.fnm->attach(p.node.pm);
  run_coro(io, p.node.pm->run(), kStop);
  return p;
}

// What a route tells a member of another: its record with its static key (relay handshakes check it on both ends).
inline peer_rpc::RoutePeerInfo route_record_of(const ManagedNode& n) {
  peer_rpc::RoutePeerInfo info;
  info.set_peer_id(n.node.spec.peer_id);
  info.set_noise_static_pubkey(peers::peer_testing::key_text(n.node.keys.public_key()));
  return info;
}

}  // namespace tarnwick::foreign_network::fn_testing
