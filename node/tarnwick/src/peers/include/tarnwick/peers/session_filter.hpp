#pragma once
// The session filter of one peer connection: it sits directly on the tunnel, counts every packet both ways and,
// under secure mode, encrypts the node's own packets to the peer and decrypts the peer's packets to the node
// through the connection's peer session.
//
// Never touched: packets without a peer header and the types Ping, Pong, the three Noise handshake messages and the
// two relay handshake messages (4, 5, 13, 14, 15, 20, 21). Receive side: only a packet from the connection's
// authenticated peer to this node is decrypted; a failed decryption drops it (counted), and once the session has
// invalidated itself the stream ends with "session invalidated due to consecutive decrypt failures". Send side: only
// packets whose sender is this node are encrypted (their destination may be a node beyond the peer), except those
// already marked encrypted (relay-protected end to end), which leave unchanged; a failed encryption drops the
// packet and the sender sees success.
//
// Threads: the receive side runs in the connection's receive task, the send side in its MPSC forwarding task; the
// shared state is atomics plus one short lock around the session slot, which the receive side (one reader) takes
// only when the slot changed since it last looked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tarnwick/common/drop_counters.hpp"
#include "tarnwick/peers/peer_session.hpp"
#include "velmora/log/throttle.hpp"
#include "tarnwick/tunnel/tunnel.hpp"

namespace tarnwick::peers {

// Packets a connection dropped, by reason.
enum class PeerConnDrop : std::uint8_t {
  DecryptFailed,          // a packet of the peer to this node that its session refused (replay, bad tag, ...)
  EncryptFailed,          // an own packet the session could not encrypt
  OwnSender,              // a packet (not a ping or pong) that named this node as its sender
  UnauthenticatedSender,  // under secure mode, a packet to this node from another sender than the peer, neither
                          // a relay handshake nor relay-protected
  Oversized,              // a packet over the tunnel's frame limit, never sent (the peer would close the tunnel)
  Count
};
std::string_view drop_reason_name(PeerConnDrop reason);

// 0x30E030: Ping, Pong, NoiseHandshakeMsg1-3, RelayHandshake, RelayHandshakeAck.
inline constexpr std::uint32_t kSessionExemptTypes = 0x30E030;
inline bool is_session_exempt(std::uint8_t packet_type) {
  return packet_type < 32 && ((kSessionExemptTypes >> packet_type) & 1) != 0;
}

struct SessionFilterState {
  explicit SessionFilterState(std::uint32_t own_peer_id, bool filter_enabled)
      : my_peer_id(own_peer_id), enabled(filter_enabled) {}

  std::optional<std::uint32_t> peer_id() const {
    const std::uint64_t v = peer_id_cell.load(std::memory_order_acquire);
    if (v == 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  void set_peer_id(std::uint32_t id) { peer_id_cell.store((std::uint64_t(1) << 32) | id, std::memory_order_release); }
  PeerSessionPtr session() const {
    std::lock_guard lock(session_mutex);
    return session_slot;
  }
  void set_session(PeerSessionPtr s) {
    std::lock_guard lock(session_mutex);
    session_slot = std::move(s);
    session_version.fetch_add(1, std::memory_order_release);
  }
  // Bumped by every set_session: the connection's single reader keeps its own copy of the session and takes the
  // lock only when this moved.
  std::uint64_t session_changes() const { return session_version.load(std::memory_order_acquire); }

  std::shared_ptr<tunnel::Throughput> throughput = std::make_shared<tunnel::Throughput>();
  std::atomic<std::uint32_t> my_peer_id;
  std::atomic<std::uint64_t> peer_id_cell{0};  // 0: unset; else bit 32 set and the id below it
  mutable std::mutex session_mutex;            // guards session_slot
  PeerSessionPtr session_slot;
  std::atomic<std::uint64_t> session_version{0};
  const bool enabled;
  // The largest frame body the tunnel carries (TCP 2000, unix 4096); none: no limit of its own.
  std::optional<std::size_t> frame_limit;
  velmora::log::LogThrottle oversize_log{std::chrono::seconds(10)};
  common::DropCounters<PeerConnDrop> drops;
};

// The two halves over a tunnel's halves.
std::pair<tunnel::StreamPtr, tunnel::SinkPtr> make_session_filter(tunnel::StreamPtr stream, tunnel::SinkPtr sink,
                                                                  std::shared_ptr<SessionFilterState> state);

}  // namespace tarnwick::peers
