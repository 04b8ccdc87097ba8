#pragma once
// What the peer map asks of an installed route: the next hop towards a peer, the owner of an address, the route
// list and a peer's route record. The routing layer provides the real route; here are the inert route (which knows
// nothing) and a static route whose answers are set by hand (tests, fixed set-ups).
//
// Threads: the operations may run from any task at once; StaticRoute's tables are under one short lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "tarnwick/proto/messages.hpp"

namespace tarnwick::peers {

enum class NextHopPolicy : std::uint8_t { LeastHop = 0, LeastCost = 1 };
// "LeastHop", "LeastCost"
std::string_view to_string(NextHopPolicy policy);

// What a route's record of a peer says of the peer being a public server.
enum class PublicServerMark : std::uint8_t { NoRecord, NoFeatureFlags, PublicServer, NotPublicServer };

// The answer of an address look-up made as a plain call: the owner, no owner, or no answer without a wait.
enum class PeerLookup : std::uint8_t { Found, Absent, Unanswered };

class RouteProvider {
 public:
  virtual ~RouteProvider() = default;
  // get_peer_id_by_ipv4 as a plain call, for routes whose table answers without a wait (then with the same
  // answer; `peer_id` is set when Found). By default Unanswered: the caller awaits get_peer_id_by_ipv4.
  virtual PeerLookup try_peer_id_by_ipv4_now(boost::asio::ip::address_v4 addr, std::uint32_t& peer_id);
  // The peer this exact virtual address (IPv4 or IPv6) belongs to, answered without a wait; proxied networks do
  // not count. By default none (the packet ACL's source check then lets the packet on to the rules).
  virtual std::optional<std::uint32_t> virtual_ip_owner_now(const boost::asio::ip::address& addr);
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop_with_policy(std::uint32_t dst,
                                                                                       NextHopPolicy policy) = 0;
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr) = 0;
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr) = 0;
  virtual boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() = 0;
  virtual boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t peer_id) = 0;
  // The record's public-server flag. Every RPC packet asks, so routes that can read the flag in place do so
  // instead of copying the whole record; by default the record is fetched.
  virtual boost::asio::awaitable<PublicServerMark> get_public_server_mark(std::uint32_t peer_id);
};
using RouteProviderPtr = std::shared_ptr<RouteProvider>;

class InertRoute final : public RouteProvider {
 public:
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop_with_policy(std::uint32_t, NextHopPolicy) override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv4(boost::asio::ip::address_v4) override;
  PeerLookup try_peer_id_by_ipv4_now(boost::asio::ip::address_v4, std::uint32_t&) override { return PeerLookup::Absent; }
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(boost::asio::ip::address_v6) override;
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override;
  boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t) override;
};

class StaticRoute final : public RouteProvider {
 public:
  // The next hop towards `dst` (for both policies unless one is given).
  void set_next_hop(std::uint32_t dst, std::uint32_t next_hop, std::optional<NextHopPolicy> only = std::nullopt);
  void set_ipv4_owner(boost::asio::ip::address_v4 addr, std::uint32_t peer_id);
  void set_ipv6_owner(boost::asio::ip::address_v6 addr, std::uint32_t peer_id);
  void add_route(api::instance::Route route);
  void set_peer_info(peer_rpc::RoutePeerInfo info);

  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop_with_policy(std::uint32_t dst,
                                                                               NextHopPolicy policy) override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr) override;
  PeerLookup try_peer_id_by_ipv4_now(boost::asio::ip::address_v4 addr, std::uint32_t& peer_id) override;
  std::optional<std::uint32_t> virtual_ip_owner_now(const boost::asio::ip::address& addr) override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr) override;
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override;
  boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t peer_id) override;
  boost::asio::awaitable<PublicServerMark> get_public_server_mark(std::uint32_t peer_id) override;

 private:
  mutable std::mutex mutex_;  // guards every table below
  std::map<std::pair<std::uint32_t, int>, std::uint32_t> next_hops_;  // (dst, policy or -1 for both) -> next hop
  std::map<boost::asio::ip::address_v4, std::uint32_t> ipv4_;
  std::map<boost::asio::ip::address_v6, std::uint32_t> ipv6_;
  std::vector<api::instance::Route> routes_;
  std::map<std::uint32_t, peer_rpc::RoutePeerInfo> infos_;
};

}  // namespace tarnwick::peers
