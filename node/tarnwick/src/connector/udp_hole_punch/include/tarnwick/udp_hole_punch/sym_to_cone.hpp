#pragma once
// Symmetric-to-cone punching. A node behind a symmetric NAT opens 84 mappings at once (an array of 84 sockets
// sending to the peer's punch listener every 200 ms) and asks the peer to fire punch datagrams from that listener
// at candidate ports of its public addresses: first, for an easy symmetric NAT, the 50 ports after (or before) a
// freshly measured one; then a slice of the peer's shuffled list of all ports, continued by the next attempt. The
// socket a datagram reaches becomes the UDP tunnel to the listener. One piece of symmetric punching runs per
// instance at a time (sym_punch_lock): the node's own attempt or serving one request (served requests only try it).
//
// Threads: the instance's single-threaded executor; the lock table may be reached from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/peers/peer_task.hpp"
#include "tarnwick/udp_hole_punch/cone.hpp"
#include "tarnwick/udp_hole_punch/nat_class.hpp"
#include "velmora/async/semaphore.hpp"

namespace tarnwick::udp_hole_punch {

inline constexpr std::size_t kSymToConeSockets = 84;
inline constexpr std::uint32_t kEasySymRequestPorts = 50;

// The symmetric punching lock of a node (by its own peer id), made on first use, kept for the process.
std::shared_ptr<velmora::async::Mutex> sym_punch_lock(std::uint32_t peer_id);

class PunchSymToConeHoleServer {
 public:
  explicit PunchSymToConeHoleServer(std::shared_ptr<PunchHoleServerCommon> common);
  boost::asio::awaitable<Outcome<void>> send_punch_packet_easy_sym(::peer_rpc::SendPunchPacketEasySymRequest request);
  boost::asio::awaitable<Outcome<::peer_rpc::SendPunchPacketHardSymResponse>> send_punch_packet_hard_sym(
      ::peer_rpc::SendPunchPacketHardSymRequest request);
  const std::vector<std::uint16_t>& shuffled_ports() const { return *shuffled_; }

 private:
  std::shared_ptr<PunchHoleServerCommon> common_;
  std::shared_ptr<const std::vector<std::uint16_t>> shuffled_;
};

class PunchSymToConeHoleClient {
 public:
  PunchSymToConeHoleClient(std::shared_ptr<PunchPeerLink> link, std::shared_ptr<PunchBlacklist> blacklist)
      : link_(std::move(link)), blacklist_(std::move(blacklist)) {}
  // `last_port_idx` is read and written: where the peer's walk continues next time.
  boost::asio::awaitable<PunchOutcome> do_hole_punching(std::uint32_t dst_peer_id, std::uint32_t round,
                                                        std::uint64_t& last_port_idx, UdpNatType my_nat_info);
  void clear_socket_array();
  bool holds_socket_array() const;

 private:
  std::shared_ptr<PunchPeerLink> link_;
  std::shared_ptr<PunchBlacklist> blacklist_;
  mutable std::mutex slot_mutex_;
  std::shared_ptr<UdpSocketArray> socket_array_;
};

}  // namespace tarnwick::udp_hole_punch
