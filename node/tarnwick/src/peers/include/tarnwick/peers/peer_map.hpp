#pragma once
// The table of the peers a node reaches over connections of its own, and the one way a connection enters it.
//
// add_new_peer_conn records a client connection under the URL it was opened to (until it closes), finds or makes
// the peer's MeshPeer, hands the connection to it, and announces a new peer (PeerAdded) after its first
// connection (PeerConnAdded). close_peer removes a peer (PeerRemoved, then PeerConnRemoved for what it still held).
//
// Threads: the peer table is sharded and locked per operation; the alive-connection record has a blocking mutex
// held for one change; no lock is held across an await.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick/peers/mesh_peer.hpp"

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

  PeerMap(PacketSender packet_sender, global_ctx::GlobalCtxPtr global_ctx, boost::asio::any_io_executor ex);

  boost::asio::awaitable<CommonResult<void>> add_new_peer_conn(PeerConnPtr conn);
  // Removes the peer; always issues PeerRemoved.
  void close_peer(std::uint32_t peer_id);
  // Closes every peer that has no open connection left.
  void clean_peer_without_conn();

  MeshPeerPtr get_peer(std::uint32_t peer_id) const;
  std::vector<std::uint32_t> list_peers() const;
  // The open connections of the peer (none for an unknown peer).
  std::vector<api::instance::PeerConnInfo> list_peer_conns(std::uint32_t peer_id) const;
  // Sends to a directly connected peer.
  boost::asio::awaitable<CommonResult<void>> send_msg_directly(tunnel::ZCPacket packet, std::uint32_t peer_id);
  // URL text -> ids of its open client connections.
  std::map<std::string, std::vector<PeerConnId>> alive_conns() const;

 private:
  PacketSender packet_sender_;
  const global_ctx::GlobalCtxPtr global_ctx_;
  const boost::asio::any_io_executor executor_;
  velmora::async::ShardedMap<std::uint32_t, MeshPeerPtr> peers_;
  const std::shared_ptr<AliveConns> alive_conns_ = std::make_shared<AliveConns>();
};

}  // namespace tarnwick::peers
