#pragma once
// Reaching peers of one network that have no direct connection: packets go to the next hop the route names, and
// under secure mode they are protected end to end by a relay session. A relay session is an ordinary entry of the
// session store; its keys are agreed by a two-message Noise IK handshake carried in peer packets of types 20
// (msg1) and 21 (msg2) along the relay path, addressed from one end point to the other, so every peer in between
// only forwards it.
//
// Per remote peer the map keeps: the time of last use and a retry back-off, a one-permit semaphore admitting one
// handshake task, the waiter of the initiator attempt in flight, and up to 32 packets queued until a session
// exists. Sending never waits for a handshake: a packet without a session is queued (or dropped when the queue is
// full) and the send reports success. Idle peers (more than 60 s since last use) lose all four entries at the next
// eviction run; their sessions stay in the store.
//
// The responder checks the initiator's static key (revealed by IK msg1) against the route's record of the sender
// before it touches the session store, so a forged msg1 changes nothing.
//
// Two peers that start at the same time: the one with the smaller id keeps the initiator role; the other answers
// as responder and its own attempt ends with "relay handshake canceled" (its task retries 200 ms later).
//
// Threads: the four maps are sharded and locked for one operation, never across a wait. Handshake tasks run
// detached on the map's executor and hold the map; nobody joins them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/peers/handshake_messages.hpp"
#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/peers/peer_session.hpp"
#include "tarnwick/peers/route_provider.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/async/sharded_map.hpp"

namespace tarnwick::peers {

// What the relay map needs of the foreign-network client: sending a packet to a next hop that the node reaches
// through a public node of another network. The peer manager's foreign-network client implements it.
class ForeignNetworkSender {
 public:
  virtual ~ForeignNetworkSender() = default;
  virtual boost::asio::awaitable<CommonResult<void>> send_msg(tunnel::ZCPacket packet, std::uint32_t peer_id) = 0;
};
using ForeignNetworkSenderPtr = std::shared_ptr<ForeignNetworkSender>;

struct RelayPeerState {
  velmora::async::MonoTime last_active{};
  // No new handshake attempt starts before this instant.
  std::optional<velmora::async::MonoTime> retry_after;
};

struct PendingRelayPacket {
  tunnel::ZCPacket packet;  // header filled by the caller
  NextHopPolicy policy = NextHopPolicy::LeastHop;
};

inline constexpr std::size_t kMaxPendingRelayPackets = 32;
inline constexpr auto kRelayIdleLimit = std::chrono::seconds(60);
inline constexpr auto kRelayHandshakeWait = std::chrono::seconds(5);
inline constexpr auto kRelayRetryBase = std::chrono::milliseconds(200);
inline constexpr int kRelayHandshakeAttempts = 3;

class RelayPeerMap : public std::enable_shared_from_this<RelayPeerMap> {
 public:
  // Reads the secure-mode switch and the network name once; obtains the four control counters labelled with the
  // network name. `foreign_network_client` is absent for the map of a foreign-network entry. Handshake tasks run
  // on `ex`; times come from the context's clock.
  static std::shared_ptr<RelayPeerMap> create(std::shared_ptr<PeerMap> peer_map,
                                              ForeignNetworkSenderPtr foreign_network_client,
                                              global_ctx::GlobalCtxPtr global_ctx, std::uint32_t my_peer_id,
                                              std::shared_ptr<PeerSessionStore> session_store,
                                              boost::asio::any_io_executor ex);
  ~RelayPeerMap();
  RelayPeerMap(const RelayPeerMap&) = delete;
  RelayPeerMap& operator=(const RelayPeerMap&) = delete;

  std::uint32_t my_peer_id() const { return my_peer_id_; }
  bool secure_mode_enabled() const { return secure_mode_enabled_; }

  // --- sending, receiving, eviction ---

  // Sends a packet (header filled) towards `dst` through its next hop: unchanged without secure mode, else
  // encrypted with the relay session; without a session it is queued (at most 32 per peer, further ones
  // dropped), a handshake is started, and the call succeeds.
  boost::asio::awaitable<CommonResult<void>> send_msg(tunnel::ZCPacket packet, std::uint32_t dst,
                                                      NextHopPolicy policy);
  // For a received packet addressed to this node with the encrypted flag: true when a relay session decrypted it
  // in place; false when relay protection does not apply (secure mode off, or a session appeared meanwhile); an
  // error for a packet without header, an invalidated session, a failed decryption, or no session (a handshake
  // towards the sender is then started: "relay handshake in progress").
  CommonResult<bool> decrypt_relay_packet(tunnel::ZCPacket& packet);
  // Forgets the per-peer state of every peer idle for more than 60 s (sessions stay in the store).
  void evict_stale_sessions();

  // --- handshake ---

  // The valid session towards `dst`; else starts a handshake task unless one runs and fails with "relay handshake
  // in progress".
  CommonResult<PeerSessionPtr> get_or_start_session(std::uint32_t dst, NextHopPolicy policy);
  // Body of the handshake task: up to three attempts with back-off, then the queue is flushed or dropped.
  boost::asio::awaitable<CommonResult<void>> handshake_session(std::uint32_t dst, NextHopPolicy policy);
  // One initiator attempt: msg1 out, msg2 back within 5 s, the session from the store.
  boost::asio::awaitable<CommonResult<PeerSessionPtr>> handshake_session_once(std::uint32_t dst,
                                                                              NextHopPolicy policy);
  // Every received packet of type 20 or 21 addressed to this node: msg2 goes to the waiting initiator, msg1 is
  // answered (race rule first).
  boost::asio::awaitable<CommonResult<void>> handle_handshake_as_responder(tunnel::ZCPacket packet);
  // Encrypts and sends, in order, what was queued for `dst`.
  boost::asio::awaitable<void> flush_pending_packets(PeerSessionPtr session, std::uint32_t dst);
  // Sends a packet towards `dst` over the connection of its next hop; the header stays as filled.
  boost::asio::awaitable<CommonResult<void>> send_via_next_hop(tunnel::ZCPacket packet, std::uint32_t dst,
                                                               NextHopPolicy policy);
  // Wraps a Noise message in a packet of `type` (20 or 21) from this node to `dst` and sends it.
  boost::asio::awaitable<CommonResult<void>> send_handshake_packet(std::span<const std::uint8_t> message,
                                                                   std::uint32_t dst, tunnel::PacketType type,
                                                                   NextHopPolicy policy);
  // Clears the peer's back-off (creating its state when it has none).
  void mark_handshake_success(std::uint32_t peer_id);

  // --- what the tables hold (management listings, tests) ---
  std::optional<RelayPeerState> peer_state(std::uint32_t peer_id) const;
  std::size_t pending_packet_count(std::uint32_t peer_id) const;
  bool has_pending_handshake(std::uint32_t peer_id) const;
  bool has_handshake_lock(std::uint32_t peer_id) const;
  // Handshake tasks started so far.
  std::uint64_t handshake_tasks_started() const { return tasks_started_.load(); }

  struct ControlCounters {
    stats::MetricCounter bytes_tx, packets_tx, bytes_rx, packets_rx;
  };

  RelayPeerMap(std::shared_ptr<PeerMap> peer_map, ForeignNetworkSenderPtr foreign_network_client,
               global_ctx::GlobalCtxPtr global_ctx, std::uint32_t my_peer_id,
               std::shared_ptr<PeerSessionStore> session_store, boost::asio::any_io_executor ex);

 private:
  using Waiter = velmora::async::OneshotSender<tunnel::ZCPacket>;
  // A peer's queue; `closed` once it left the map, so a sender that raced with its removal makes a new one.
  struct PendingQueue {
    std::mutex mutex;  // guards closed, packets
    bool closed = false;
    std::deque<PendingRelayPacket> packets;
  };
  using PacketQueue = std::shared_ptr<PendingQueue>;

  SessionKey session_key(std::uint32_t peer_id) const;
  void touch(std::uint32_t peer_id);
  void drop_queue(std::uint32_t peer_id);
  boost::asio::awaitable<CommonResult<void>> answer_msg1(tunnel::ZCPacket packet, std::uint32_t from);

  ControlCounters control_counters_;
  const std::shared_ptr<PeerMap> peer_map_;
  const global_ctx::GlobalCtxPtr global_ctx_;
  const std::shared_ptr<PeerSessionStore> session_store_;
  velmora::async::ShardedMap<std::uint32_t, RelayPeerState> peer_states_;
  velmora::async::ShardedMap<std::uint32_t, std::shared_ptr<Waiter>> pending_handshakes_;
  velmora::async::ShardedMap<std::uint32_t, std::shared_ptr<velmora::async::Semaphore>> handshake_locks_;
  velmora::async::ShardedMap<std::uint32_t, PacketQueue> pending_packets_;
  const ForeignNetworkSenderPtr foreign_network_client_;
  const std::uint32_t my_peer_id_;
  const bool secure_mode_enabled_;
  const std::string network_name_;
  const boost::asio::any_io_executor executor_;
  std::atomic<std::uint64_t> tasks_started_{0};
};
using RelayPeerMapPtr = std::shared_ptr<RelayPeerMap>;

}  // namespace tarnwick::peers
