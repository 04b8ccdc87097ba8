#include "tarnwick/peers/route_interface.hpp"

namespace tarnwick::peers {

namespace {
GroupList empty_groups() { return std::make_shared<const std::vector<std::string>>(); }
}  // namespace

using boost::asio::awaitable;

awaitable<std::optional<std::uint32_t>> NetworkRoute::get_next_hop_with_policy(std::uint32_t dst, NextHopPolicy) {
  co_return co_await get_next_hop(dst);
}
awaitable<std::optional<std::uint32_t>> NetworkRoute::get_public_ipv6_gateway() { co_return std::nullopt; }
awaitable<api::instance::ListPublicIpv6InfoResponse> NetworkRoute::list_public_ipv6_info() {
  co_return api::instance::ListPublicIpv6InfoResponse{};
}
awaitable<std::optional<std::uint32_t>> NetworkRoute::get_peer_id_by_ipv4(boost::asio::ip::address_v4) {
  co_return std::nullopt;
}
awaitable<std::optional<std::uint32_t>> NetworkRoute::get_peer_id_by_ipv6(boost::asio::ip::address_v6) {
  co_return std::nullopt;
}
awaitable<std::optional<std::uint32_t>> NetworkRoute::get_peer_id_by_ip(boost::asio::ip::address addr) {
  if (addr.is_v4()) co_return co_await get_peer_id_by_ipv4(addr.to_v4());
  co_return co_await get_peer_id_by_ipv6(addr.to_v6());
}
awaitable<std::vector<std::uint32_t>> NetworkRoute::list_foreign_network_owners(const config::NetworkIdentity&) {
  co_return std::vector<std::uint32_t>{};
}
awaitable<std::vector<std::pair<peer_rpc::ForeignNetworkRouteInfoKey, peer_rpc::ForeignNetworkRouteInfoEntry>>>
NetworkRoute::list_foreign_network_infos() {
  co_return std::vector<std::pair<peer_rpc::ForeignNetworkRouteInfoKey, peer_rpc::ForeignNetworkRouteInfoEntry>>{};
}
awaitable<peer_rpc::RouteForeignNetworkSummary> NetworkRoute::get_foreign_network_summary() {
  co_return peer_rpc::RouteForeignNetworkSummary{};
}
awaitable<std::optional<std::uint32_t>> NetworkRoute::get_my_peer_id_in_foreign_network(const std::string&,
                                                                                        std::uint32_t) {
  co_return std::nullopt;
}
awaitable<void> NetworkRoute::set_route_cost_fn(RouteCostCalculatorPtr calculator) {
  calculator.reset();
  co_return;
}
awaitable<void> NetworkRoute::refresh_acl_groups() { co_return; }
awaitable<GroupList> NetworkRoute::get_peer_groups_by_ip(boost::asio::ip::address addr) {
  auto peer = co_await get_peer_id_by_ip(addr);
  co_return peer ? get_peer_groups(*peer) : empty_groups();
}
awaitable<GroupList> NetworkRoute::get_peer_groups_by_ipv4(boost::asio::ip::address_v4 addr) {
  auto peer = co_await get_peer_id_by_ipv4(addr);
  co_return peer ? get_peer_groups(*peer) : empty_groups();
}
awaitable<std::string> NetworkRoute::dump() { co_return std::string("this route implementation does not support dump"); }

// ---- inert

awaitable<CommonResult<void>> InertNetworkRoute::open(RouteInterfaceBox) { co_return CommonResult<void>{}; }
awaitable<void> InertNetworkRoute::close() { co_return; }
awaitable<std::optional<std::uint32_t>> InertNetworkRoute::get_next_hop(std::uint32_t) { co_return std::nullopt; }
awaitable<std::vector<api::instance::Route>> InertNetworkRoute::list_routes() {
  co_return std::vector<api::instance::Route>{};
}
awaitable<std::optional<peer_rpc::RoutePeerInfo>> InertNetworkRoute::get_peer_info(std::uint32_t) {
  co_return std::nullopt;
}
awaitable<std::vector<velmora::net::Ipv4Network>> InertNetworkRoute::list_proxy_cidrs() {
  co_return std::vector<velmora::net::Ipv4Network>{};
}
awaitable<std::set<velmora::net::Ipv6Network>> InertNetworkRoute::list_proxy_cidrs_v6() {
  co_return std::set<velmora::net::Ipv6Network>{};
}
awaitable<std::set<velmora::net::Ipv6Network>> InertNetworkRoute::list_public_ipv6_routes() {
  co_return std::set<velmora::net::Ipv6Network>{};
}
awaitable<std::optional<velmora::net::Ipv6Inet>> InertNetworkRoute::get_my_public_ipv6_addr() { co_return std::nullopt; }
awaitable<std::chrono::steady_clock::time_point> InertNetworkRoute::get_peer_info_last_update_time() {
  co_return created_;
}
GroupList InertNetworkRoute::get_peer_groups(std::uint32_t) { return empty_groups(); }

// ---- static

awaitable<CommonResult<void>> StaticNetworkRoute::open(RouteInterfaceBox interface) {
  interface_ = std::move(interface);
  co_return CommonResult<void>{};
}
awaitable<void> StaticNetworkRoute::close() { co_return; }
awaitable<std::optional<std::uint32_t>> StaticNetworkRoute::get_next_hop(std::uint32_t dst) {
  co_return co_await table_->get_next_hop_with_policy(dst, NextHopPolicy::LeastHop);
}
awaitable<std::optional<std::uint32_t>> StaticNetworkRoute::get_next_hop_with_policy(std::uint32_t dst,
                                                                                    NextHopPolicy policy) {
  co_return co_await table_->get_next_hop_with_policy(dst, policy);
}
awaitable<std::vector<api::instance::Route>> StaticNetworkRoute::list_routes() { co_return co_await table_->list_routes(); }
awaitable<std::optional<peer_rpc::RoutePeerInfo>> StaticNetworkRoute::get_peer_info(std::uint32_t peer_id) {
  co_return co_await table_->get_peer_info(peer_id);
}
awaitable<PublicServerMark> StaticNetworkRoute::get_public_server_mark(std::uint32_t peer_id) {
  co_return co_await table_->get_public_server_mark(peer_id);
}
awaitable<std::optional<std::uint32_t>> StaticNetworkRoute::get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr) {
  co_return co_await table_->get_peer_id_by_ipv4(addr);
}
awaitable<std::optional<std::uint32_t>> StaticNetworkRoute::get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr) {
  co_return co_await table_->get_peer_id_by_ipv6(addr);
}
awaitable<std::vector<velmora::net::Ipv4Network>> StaticNetworkRoute::list_proxy_cidrs() {
  co_return std::vector<velmora::net::Ipv4Network>{};
}
awaitable<std::set<velmora::net::Ipv6Network>> StaticNetworkRoute::list_proxy_cidrs_v6() {
  co_return std::set<velmora::net::Ipv6Network>{};
}
awaitable<std::set<velmora::net::Ipv6Network>> StaticNetworkRoute::list_public_ipv6_routes() {
  co_return std::set<velmora::net::Ipv6Network>{};
}
awaitable<std::optional<velmora::net::Ipv6Inet>> StaticNetworkRoute::get_my_public_ipv6_addr() { co_return std::nullopt; }
awaitable<std::chrono::steady_clock::time_point> StaticNetworkRoute::get_peer_info_last_update_time() {
  co_return std::chrono::steady_clock::time_point{};
}
GroupList StaticNetworkRoute::get_peer_groups(std::uint32_t) { return empty_groups(); }

}  // namespace tarnwick::peers
