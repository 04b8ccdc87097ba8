#pragma once
// Both-easy-symmetric punching: two nodes behind NATs that hand out ports in sequence each measure a fresh
// mapping (the base port) and send from a set of new sockets to the other's base port shifted by 20 in the other's
// direction. The initiator (the end with the smaller peer id) connects a UDP tunnel over the socket a datagram
// reached; the responder reopens its punched socket's port as a punch listener that accepts that tunnel and joins
// the pool when it got a connection. One responder window runs at a time (others are answered busy).
//
// Threads: the instance's single-threaded executor.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/udp_hole_punch/cone.hpp"
#include "tarnwick/udp_hole_punch/nat_class.hpp"
#include "velmora/async/semaphore.hpp"

namespace tarnwick::udp_hole_punch {

inline constexpr std::size_t kBothEasySockets = 25;
inline constexpr std::uint16_t kBothEasyShift = 20;

// The base port shifted by 20 in the NAT's direction, kept within 0..65535.
std::uint16_t shift_predicted_port(std::uint16_t base, bool incremental);

class PunchBothEasySymHoleClient {
 public:
  PunchBothEasySymHoleClient(std::shared_ptr<PunchPeerLink> link, std::shared_ptr<PunchBlacklist> blacklist)
      : link_(std::move(link)), blacklist_(std::move(blacklist)) {}
  // `is_busy` is set when the responder answered busy.
  boost::asio::awaitable<PunchOutcome> do_hole_punching(std::uint32_t dst_peer_id, UdpNatType my_nat_info,
                                                        UdpNatType peer_nat_info, bool& is_busy);

 private:
  std::shared_ptr<PunchPeerLink> link_;
  std::shared_ptr<PunchBlacklist> blacklist_;
};

class PunchBothEasySymHoleServer {
 public:
  explicit PunchBothEasySymHoleServer(std::shared_ptr<PunchHoleServerCommon> common) : common_(std::move(common)) {}
  boost::asio::awaitable<Outcome<::peer_rpc::SendPunchPacketBothEasySymResponse>> send_punch_packet_both_easy_sym(
      ::peer_rpc::SendPunchPacketBothEasySymRequest request);

 private:
  std::shared_ptr<PunchHoleServerCommon> common_;
  velmora::async::Mutex slot_mutex_;
  velmora::async::TaskHandle<void> task_;
};

}  // namespace tarnwick::udp_hole_punch
