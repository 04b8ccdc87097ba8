#pragma once
// The table of the peers a node reaches over connections of its own, and the one way a connection enters it.
//
// add_new_peer_conn records a client connection under the URL it was opened to (until it closes), finds or makes
// the peer's MeshPeer, hands the connection to it, and announces a new peer (PeerAdded) after its first
// connection (PeerConnAdded). close_peer removes a peer (PeerRemoved, then PeerConnRemoved for what it still held).
//
// Threads: the peer table is sharded and locked per operation; the alive-connection record has a blocking mutex
// held for one change; the route list is read without a lock; no lock is held across an await.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick/peers/mesh_peer.hpp"
#include "tarnwick/peers/route_provider.hpp"
#include "velmora/base/flat_hash_map.hpp"

namespace tarnwick::peers {

// The admission test of a connection into the node's own network, before its peer map: the same secure mode
// (a Noise key exactly under enabled secure mode) and the same identity (digests compared when both are set and
// not all zero, else names). Refusals are SecretKeyError values. A legacy connection with an all-zero digest is
// refused on a node with a network secret (its digest travels in clear, so emptiness proves nothing).
CommonResult<void> check_own_network_conn(const global_ctx::GlobalCtx& ctx, const PeerConn& conn);

class PeerMap : public std::enable_shared_from_this<PeerMap> {
 public:
  struct AliveConns {
    std::mutex mutex;  // guards by_url
    std::map<std::string, std::vector<PeerConnId>> by_url;  // canonical URL text -> open client connections
  };

  // `my_peer_id`: the node's id in this map's network; packets sent to it go into `packet_sender`.
  PeerMap(PacketSender packet_sender, global_ctx::GlobalCtxPtr global_ctx, boost::asio::any_io_executor ex,
          std::uint32_t my_peer_id);
  // Logs "PeerMap is dropped" (debug) with the own id and the network identity.
  ~PeerMap();
  std::uint32_t my_peer_id() const { return my_peer_id_; }
  // The own id or a directly connected peer.
  bool has_peer(std::uint32_t peer_id) const { return peer_id == my_peer_id_ || peers_.contains(peer_id); }

  boost::asio::awaitable<CommonResult<void>> add_new_peer_conn(PeerConnPtr conn);
  // Removes the peer; always issues PeerRemoved.
  void close_peer(std::uint32_t peer_id);
  // Closes every peer that has no open connection left.
  void clean_peer_without_conn();

  MeshPeerPtr get_peer(std::uint32_t peer_id) const;
  std::vector<std::uint32_t> list_peers() const;
  // The peers with at least one connection that has not signalled its close, in table order.
  std::vector<std::uint32_t> list_connected_peers() const;
  // The open connections of the peer (none for an unknown peer).
  std::vector<api::instance::PeerConnInfo> list_peer_conns(std::uint32_t peer_id) const;
  // Sends to a directly connected peer, or to the node itself (handed over by a detached task; at most 1,024 such
  // deliveries wait at once, further ones are dropped and counted).
  boost::asio::awaitable<CommonResult<void>> send_msg_directly(tunnel::ZCPacket packet, std::uint32_t peer_id);
  // `send_msg_directly` as a plain call where it needs no wait: its result when the packet went out, was queued
  // for the node itself or was refused; empty, with `packet` still the caller's, when it must be awaited.
  std::optional<CommonResult<void>> try_send_msg_directly_now(tunnel::ZCPacket& packet, std::uint32_t peer_id);
  std::uint64_t dropped_self_deliveries() const { return self_drops_->load(); }

  // Installs a route in front of the others: lookups ask the newest route first.
  void add_route(RouteProviderPtr route);
  // The own id; a direct peer under LeastHop; else the first route that names a next hop.
  boost::asio::awaitable<std::optional<std::uint32_t>> get_gateway_peer_id(std::uint32_t dst, NextHopPolicy policy);
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr);
  // get_peer_id_by_ipv4 as a plain call: the first installed route's answer that has one, as long as each route
  // before it answers without a wait (else Unanswered, and the caller awaits get_peer_id_by_ipv4).
  PeerLookup try_peer_id_by_ipv4_now(boost::asio::ip::address_v4 addr, std::uint32_t& peer_id) const;
  // The first installed route's owner of this exact virtual address (see RouteProvider::virtual_ip_owner_now).
  std::optional<std::uint32_t> virtual_ip_owner_now(const boost::asio::ip::address& addr) const;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr);
  // The newest route's list; empty without routes.
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes();
  boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_route_peer_info(std::uint32_t peer_id);
  // The public-server flag of the first route that has a record of the peer (NoRecord when none has).
  boost::asio::awaitable<PublicServerMark> get_route_public_server_mark(std::uint32_t peer_id);
  // URL text -> ids of its open client connections.
  std::map<std::string, std::vector<PeerConnId>> alive_conns() const;
  // The installed routes, newest first (a copy).
  std::vector<RouteProviderPtr> routes_snapshot() const;

 private:
  // The newest published list, newest route first, ended by an empty pointer (valid as long as the map).
  const RouteProviderPtr* current_routes() const { return routes_.load(std::memory_order_acquire); }

  // A packet's look-ups read the peer table and the route list: both sit at the front, on one cache line. The
  // peers sit in the table's own slots: a look-up reads the slot, not a bucket and then a separate node.
  velmora::async::ShardedMap<std::uint32_t, MeshPeerPtr, std::hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                             velmora::FlatHashMap<std::uint32_t, MeshPeerPtr>>
      peers_;
  // Routes are only ever added. Each add publishes a new list and keeps the earlier ones (a few, holding the same
  // routes), so a look-up reads the current list without a lock and a list it reads is never freed under it. A
  // list is one block (the routes, then an empty pointer), so a look-up goes from the map straight to the routes.
  std::atomic<const RouteProviderPtr*> routes_{&kNoRoute};  // the newest of route_lists_
  const std::uint32_t my_peer_id_;

  PacketSender packet_sender_;
  const global_ctx::GlobalCtxPtr global_ctx_;
  const boost::asio::any_io_executor executor_;

  std::mutex routes_mutex_;                                     // serialises adds
  std::vector<std::unique_ptr<RouteProviderPtr[]>> route_lists_;  // every list published
  static inline const RouteProviderPtr kNoRoute{};              // the list before the first add
  const std::shared_ptr<std::atomic<std::uint32_t>> self_in_flight_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  const std::shared_ptr<std::atomic<std::uint64_t>> self_drops_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::shared_ptr<AliveConns> alive_conns_ = std::make_shared<AliveConns>();
};

}  // namespace tarnwick::peers
