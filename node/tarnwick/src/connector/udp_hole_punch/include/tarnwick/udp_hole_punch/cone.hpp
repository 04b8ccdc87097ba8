#pragma once
// Cone punching. The client asks the peer for one of its punch listeners and, while that request is out, opens a
// fresh local socket and learns the socket's public address (each side may spend a gateway search on it). It sends
// punch datagrams from the socket toward the listener's public address every 200 ms and asks the peer (in a side
// task) to send batches from the listener toward the socket's public address. When a datagram of the peer gets
// through, the socket becomes a UDP tunnel to the listener's public address. The window lasts while the side
// request runs and 1 s more. The server sends the requested batches (at most 10 of at most 10 datagrams, at most
// 1 s apart) from the named listener.
//
// Threads: the instance's single-threaded executor.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/connector/direct_connector.hpp"
#include "tarnwick/udp_hole_punch/listener_pool.hpp"
#include "tarnwick/udp_hole_punch/request_checks.hpp"

namespace tarnwick::udp_hole_punch {

using PunchBlacklist = connector::PeerBlacklist;
// A tunnel, or none when the peer is blacklisted or the window closed without a punched socket.
using PunchOutcome = Outcome<std::optional<tunnel::TunnelPtr>>;

inline constexpr std::uint32_t kConePacketsPerBatch = 2;
inline constexpr std::uint32_t kConeBatches = 5;
inline constexpr std::uint32_t kConeIntervalMs = 400;

class PunchConeHoleClient {
 public:
  PunchConeHoleClient(std::shared_ptr<PunchPeerLink> link, std::shared_ptr<PunchBlacklist> blacklist)
      : link_(std::move(link)), blacklist_(std::move(blacklist)) {}
  boost::asio::awaitable<PunchOutcome> do_hole_punching(std::uint32_t dst_peer_id);

 private:
  std::shared_ptr<PunchPeerLink> link_;
  std::shared_ptr<PunchBlacklist> blacklist_;
};

class PunchConeHoleServer {
 public:
  explicit PunchConeHoleServer(std::shared_ptr<PunchHoleServerCommon> common) : common_(std::move(common)) {}
  // Checks `request` (plan_cone_serve) and sends its batches from the listener it names.
  boost::asio::awaitable<Outcome<void>> send_punch_packet_cone(::peer_rpc::SendPunchPacketConeRequest request);

 private:
  std::shared_ptr<PunchHoleServerCommon> common_;
};

// This node's own overlay addresses, for the destination checks.
bool is_own_overlay_address(const global_ctx::GlobalCtx& ctx, const boost::asio::ip::address& ip);

}  // namespace tarnwick::udp_hole_punch
