#include "tarnwick/peers/route_provider.hpp"

namespace tarnwick::peers {

std::string_view to_string(NextHopPolicy policy) {
  return policy == NextHopPolicy::LeastHop ? "LeastHop" : "LeastCost";
}

namespace {

PublicServerMark public_server_mark(const peer_rpc::RoutePeerInfo* info) {
  if (!info) return PublicServerMark::NoRecord;
  if (!info->has_feature_flag()) return PublicServerMark::NoFeatureFlags;
  return info->feature_flag().is_public_server() ? PublicServerMark::PublicServer : PublicServerMark::NotPublicServer;
}

}  // namespace

std::optional<std::uint32_t> RouteProvider::virtual_ip_owner_now(const boost::asio::ip::address&) {
  return std::nullopt;
}
PeerLookup RouteProvider::try_peer_id_by_ipv4_now(boost::asio::ip::address_v4, std::uint32_t&) {
  return PeerLookup::Unanswered;
}

boost::asio::awaitable<PublicServerMark> RouteProvider::get_public_server_mark(std::uint32_t peer_id) {
  auto info = co_await get_peer_info(peer_id);
  co_return public_server_mark(info ? &*info : nullptr);
}

boost::asio::awaitable<std::optional<std::uint32_t>> InertRoute::get_next_hop_with_policy(std::uint32_t, NextHopPolicy) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<std::uint32_t>> InertRoute::get_peer_id_by_ipv4(boost::asio::ip::address_v4) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<std::uint32_t>> InertRoute::get_peer_id_by_ipv6(boost::asio::ip::address_v6) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::vector<api::instance::Route>> InertRoute::list_routes() { co_return std::vector<api::instance::Route>{}; }
boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> InertRoute::get_peer_info(std::uint32_t) {
  co_return std::nullopt;
}

void StaticRoute::set_next_hop(std::uint32_t dst, std::uint32_t next_hop, std::optional<NextHopPolicy> only) {
  std::lock_guard lock(mutex_);
  next_hops_[{dst, only ? static_cast<int>(*only) : -1}] = next_hop;
}
void StaticRoute::set_ipv4_owner(boost::asio::ip::address_v4 addr, std::uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  ipv4_[addr] = peer_id;
}
void StaticRoute::set_ipv6_owner(boost::asio::ip::address_v6 addr, std::uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  ipv6_[addr] = peer_id;
}
void StaticRoute::add_route(api::instance::Route route) {
  std::lock_guard lock(mutex_);
  routes_.push_back(std::move(route));
}
void StaticRoute::set_peer_info(peer_rpc::RoutePeerInfo info) {
  std::lock_guard lock(mutex_);
  infos_[info.peer_id()] = std::move(info);
}

boost::asio::awaitable<std::optional<std::uint32_t>> StaticRoute::get_next_hop_with_policy(std::uint32_t dst,
                                                                                          NextHopPolicy policy) {
  std::lock_guard lock(mutex_);
  if (auto it = next_hops_.find({dst, static_cast<int>(policy)}); it != next_hops_.end()) co_return it->second;
  if (auto it = next_hops_.find({dst, -1}); it != next_hops_.end()) co_return it->second;
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<std::uint32_t>> StaticRoute::get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr) {
  std::lock_guard lock(mutex_);
  auto it = ipv4_.find(addr);
  co_return it == ipv4_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}
std::optional<std::uint32_t> StaticRoute::virtual_ip_owner_now(const boost::asio::ip::address& addr) {
  std::lock_guard lock(mutex_);
  if (addr.is_v4()) {
    auto it = ipv4_.find(addr.to_v4());
    if (it != ipv4_.end()) return it->second;
  } else {
    auto it = ipv6_.find(addr.to_v6());
    if (it != ipv6_.end()) return it->second;
  }
  return std::nullopt;
}
[[gnu::hot]] PeerLookup StaticRoute::try_peer_id_by_ipv4_now(boost::asio::ip::address_v4 addr, std::uint32_t& peer_id) {
  std::lock_guard lock(mutex_);
  auto it = ipv4_.find(addr);
  if (it == ipv4_.end()) return PeerLookup::Absent;
  peer_id = it->second;
  return PeerLookup::Found;
}
boost::asio::awaitable<std::optional<std::uint32_t>> StaticRoute::get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr) {
  std::lock_guard lock(mutex_);
  auto it = ipv6_.find(addr);
  co_return it == ipv6_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}
boost::asio::awaitable<std::vector<api::instance::Route>> StaticRoute::list_routes() {
  std::lock_guard lock(mutex_);
  co_return routes_;
}
boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> StaticRoute::get_peer_info(std::uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  auto it = infos_.find(peer_id);
  co_return it == infos_.end() ? std::nullopt : std::optional<peer_rpc::RoutePeerInfo>(it->second);
}
boost::asio::awaitable<PublicServerMark> StaticRoute::get_public_server_mark(std::uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  auto it = infos_.find(peer_id);
  co_return public_server_mark(it == infos_.end() ? nullptr : &it->second);
}

}  // namespace tarnwick::peers
