#pragma once
// IP packets of this node (NIC-kind buffers) to the peers that own their destinations, for senders with a packet per
// segment (the user-space stacks): first the peer manager's plain step, which sends the common packet at once and
// costs no coroutine frame; then, for a packet it left, the awaited rest below. Results, counters and log lines
// are send_msg_by_ip's.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/async/channel.hpp"

namespace tarnwick::instance {

// Packets a stack sender takes at once (and sends before it gives the executor a turn).
inline constexpr std::size_t kStackBurst = 64;

// What `packets` holds now, up to kStackBurst, into `batch` (emptied first), without waiting. False once the
// channel is closed and nothing is left.
inline bool take_stack_batch(velmora::async::Receiver<std::vector<std::uint8_t>>& packets,
                             std::vector<std::vector<std::uint8_t>>& batch) {
  batch.clear();
  while (batch.size() < kStackBurst) {
    auto item = packets.try_recv();
    if (!item) return !batch.empty() || item.error().code != velmora::async::RecvErrc::closed;
    batch.push_back(std::move(item).value());
  }
  return true;
}

// Lets the executor's other ready work run, then goes on.
inline boost::asio::awaitable<void> yield_turn() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// What the plain step (try_send_msg_by_ip_now with `rest`) left undone: the rest it named, or else the whole send.
inline boost::asio::awaitable<peers::CommonResult<void>> finish_ip_packet_send(
    peers::PeerManager& manager, tunnel::ZCPacket packet, boost::asio::ip::address destination,
    std::optional<peers::PeerManager::PendingIpSend> rest) {
  if (rest) {
    auto finishing = manager.finish_send_msg_by_ip(std::move(*rest));
    co_return co_await std::move(finishing);
  }
  auto sending = manager.send_msg_by_ip(std::move(packet), destination);
  co_return co_await std::move(sending);
}

}  // namespace tarnwick::instance
