#pragma once
// One remote peer of a peer map: its open connections, the connection that sending uses by default, the identity
// type and static key that all its connections must share, and the listener that removes a connection once it has
// closed.
//
// Life: created with its first connection (PeerMap::add_new_peer_conn) -> connections come and go; when the last
// one is removed the identity type and key become unknown again -> released by its last holder, which removes the
// remaining connections with a PeerConnRemoved event each and cancels both tasks.
//
// Threads: the table of connections is sharded and locked per operation, the default id and the identity type are
// atomics, the key has its own lock; the close listener serialises all removals of one peer's connections.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/peers/packet_sender.hpp"
#include "tarnwick/peers/peer_conn.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::peers {

struct PeerConnIdHash {
  std::size_t operator()(const PeerConnId& id) const {
    std::size_t h = 0;
    for (auto b : id.bytes) h = h * 131 + b;
    return h;
  }
};
using ConnTable = velmora::async::ShardedMap<PeerConnId, PeerConnPtr, PeerConnIdHash>;

// The receive-limit settings of a bucket: capacity and rate max(limit, 8196), refilled every 10 ms.
acl::TokenBucketConfig recv_limit_config(std::uint64_t limit);
inline constexpr std::uint64_t kNoRecvLimit = UINT64_MAX;

class MeshPeer {
 public:
  // Starts the close listener and the default-connection reset task on `ex`.
  MeshPeer(std::uint32_t peer_node_id, PacketSender packet_sender, global_ctx::GlobalCtxPtr global_ctx,
           boost::asio::any_io_executor ex);
  ~MeshPeer();
  MeshPeer(const MeshPeer&) = delete;
  MeshPeer& operator=(const MeshPeer&) = delete;

  // Checks the connection's identity type and static key against the peer's, starts its receive loop (with the
  // receive limiter of its network) and pinger, stores it, watches its close and announces PeerConnAdded.
  // Refusals are SecretKeyError values; the refused connection is released.
  boost::asio::awaitable<CommonResult<void>> add_peer_conn(PeerConnPtr conn);

  // Sends through the default connection, choosing the one of lowest mean latency when none (or a gone one) is
  // stored; PeerNoConnectionError without connections.
  boost::asio::awaitable<CommonResult<void>> send_msg(tunnel::ZCPacket packet);
  // `send_msg` as a plain call where it needs no wait: the result when the packet went out (or was refused) at
  // once; empty, with `packet` still the caller's, when the chosen connection's queue must be awaited (then call
  // `send_msg`, which sends in the same order).
  std::optional<CommonResult<void>> try_send_msg_now(tunnel::ZCPacket& packet);
  // The connection send_msg would send through now (null without any), for a caller that sends a burst through it.
  PeerConnPtr chosen_conn() { return choose_conn(); }

  // The information of every open connection; a closed one still listed is reported to the close listener.
  std::vector<api::instance::PeerConnInfo> list_peer_conns();
  // Reports a closed connection to the close listener.
  void close_peer_conn(const PeerConnId& conn_id);

  std::uint32_t peer_node_id() const { return peer_node_id_; }
  std::size_t conn_count() const { return shared_->conns.len(); }
  std::vector<PeerConnId> conn_ids() const;
  // Ids of the open connections that are not marked indirect (hole-punched), in table order.
  std::vector<PeerConnId> directly_connected_conn_ids() const;
  // True while at least one connection has not signalled its close.
  bool has_open_conn() const;
  std::optional<PeerConnId> default_conn_id() const;
  // -1 while unknown, else the PeerIdentityType value.
  std::int32_t identity_type() const { return shared_->identity_type.load(); }
  std::optional<std::string> public_key() const;

  struct Shared {
    ConnTable conns;
    // Bumped after every change of `conns`, so that a remembered entry of the table can tell it is still current.
    std::atomic<std::uint64_t> conns_version{0};
    std::atomic<bool> has_default{false};
    mutable std::mutex default_mutex;  // guards default_conn (a 16-byte id, stored whole) and the two below
    PeerConnId default_conn;
    // The table's entry for default_conn as it stood at conns_version == default_version: sending takes it
    // without a look-up while the table is unchanged. Weak, so that a removed connection is not kept alive.
    std::weak_ptr<PeerConn> default_entry;
    std::uint64_t default_version = UINT64_MAX;
    std::atomic<std::int32_t> identity_type{-1};
    mutable std::shared_mutex key_mutex;  // guards public_key
    std::optional<std::string> public_key;
  };

 private:
  // The default connection, or the one of lowest mean latency (then stored as the default); null without any.
  PeerConnPtr choose_conn();

  const std::uint32_t peer_node_id_;
  PacketSender packet_sender_;
  const global_ctx::GlobalCtxPtr global_ctx_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  velmora::async::Sender<PeerConnId> close_event_sender_;
  const std::shared_ptr<velmora::async::Notifier> shutdown_notifier_ = std::make_shared<velmora::async::Notifier>();
  velmora::async::TaskHandle<void> close_event_listener_;
  velmora::async::TaskHandle<void> default_conn_reset_task_;
};
using MeshPeerPtr = std::shared_ptr<MeshPeer>;

}  // namespace tarnwick::peers
