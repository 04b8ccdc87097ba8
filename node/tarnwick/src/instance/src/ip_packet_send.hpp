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
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/gateway/stack_ack_coalescing.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/run_loop.hpp"

namespace tarnwick::instance {

// Packets a stack sender takes at once (and sends before it gives the executor a turn).
inline constexpr std::size_t kStackBurst = 64;

// What `packets` holds now, up to kStackBurst, into `batch` (emptied first), without waiting. False once the
// channel is closed and nothing is left.
inline bool take_stack_batch(velmora::async::Receiver<std::vector<std::uint8_t>>& packets,
                             std::vector<std::vector<std::uint8_t>>& batch) {
  batch.clear();
  auto taken = packets.try_recv_some(batch, kStackBurst);
  return taken || taken.error().code != velmora::async::RecvErrc::closed;
}

// Lets the executor's other ready work run, then goes on.
inline boost::asio::awaitable<void> yield_turn() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// One packet of this node on its way to the peer owning `to`. Made, it takes the plain step at once; when that
// left work, finish() awaits the rest (the rest the step named, or else the whole send), so the common packet
// costs no coroutine frame:
//   IpPacketSend sending(manager, std::move(packet), to, memo);
//   if (!sending.done()) { auto finishing = sending.finish(); co_await std::move(finishing); }
//   then sending.result().
// A burst's packets share `memo` (see PeerManager::IpBurstMemo), which the sender resets when the burst ends.
class IpPacketSend {
 public:
  // A lone packet: its lookups are its own.
  IpPacketSend(peers::PeerManager& manager, tunnel::ZCPacket packet, boost::asio::ip::address to)
      : IpPacketSend(manager, std::move(packet), to, own_memo_) {}
  IpPacketSend(peers::PeerManager& manager, tunnel::ZCPacket packet, boost::asio::ip::address to,
               peers::PeerManager::IpBurstMemo& memo)
      : manager_(manager), packet_(std::move(packet)), to_(to), memo_(memo) {
    result_ = manager_.try_send_msg_by_ip_now(packet_, to_, rest_, memo_);
  }
  bool done() const { return result_.has_value(); }
  boost::asio::awaitable<void> finish() {
    if (result_) co_return;
    if (rest_) {
      auto finishing = manager_.finish_send_msg_by_ip(std::move(*rest_), memo_);
      result_ = co_await std::move(finishing);
    } else {
      auto sending = manager_.send_msg_by_ip(std::move(packet_), to_);
      result_ = co_await std::move(sending);
    }
  }
  // After done() or finish().
  const peers::CommonResult<void>& result() const { return *result_; }

 private:
  peers::PeerManager& manager_;
  tunnel::ZCPacket packet_;
  boost::asio::ip::address to_;
  peers::PeerManager::IpBurstMemo own_memo_;
  peers::PeerManager::IpBurstMemo& memo_;
  std::optional<peers::PeerManager::PendingIpSend> rest_;
  std::optional<peers::CommonResult<void>> result_;
};

// Whether a stack's packet asks the far side for a prompt answer: a TCP SYN (its SYN-ACK, or the first data after
// it), or a segment with data and PSH (a request, or the answer to one, which the far end's next request follows).
inline bool asks_for_answer(std::span<const std::uint8_t> ip) {
  constexpr std::uint8_t kSyn = 0x02, kPsh = 0x08;
  if (ip.size() < 20 || (ip[0] >> 4) != 4 || ip[9] != 6) return false;
  const std::size_t ihl = std::size_t{ip[0] & 0x0Fu} * 4;
  if (ip.size() < ihl + 20) return false;
  const std::uint8_t flags = ip[ihl + 13];
  if ((flags & kSyn) != 0) return true;
  const std::size_t total = (std::size_t{ip[2]} << 8) | ip[3];
  const std::size_t header = ihl + std::size_t{static_cast<std::uint8_t>(ip[ihl + 12] >> 4)} * 4;
  return (flags & kPsh) != 0 && total > header;
}

// Why a stack's pump to the peers ended.
enum class StackPumpEnd { OutputEnded, ManagerGone };

// A user-space stack's output to the peers: a burst at a time, taken without waiting while any is queued, its bare
// acknowledgements that a later packet of the burst covers left out, each packet sent to the peer owning its IPv4
// destination. `Hooks` is the stack owner's side: `recycle(buffers)` gives a burst's buffers back to its stack at
// once (the left-out ones too) and empties the list, `not_ipv4(size)` and `send_failed(error)` log what its owner
// logs.
template <class Hooks>
boost::asio::awaitable<StackPumpEnd> pump_stack_to_peers(velmora::async::Receiver<std::vector<std::uint8_t>> packets,
                                                         std::weak_ptr<peers::PeerManager> weak_manager,
                                                         Hooks hooks) {
  constexpr std::size_t kIpv4HeaderSize = 20;
  std::vector<std::vector<std::uint8_t>> batch;
  // The burst's buffers once used (and those left out), back to the stack together.
  std::vector<std::vector<std::uint8_t>> used;
  // The burst's counts are added once at its end: per packet, the traffic record's table and the own counters
  // were a few per cent of the sending thread.
  peers::PeerManager::IpBurstMemo memo;
  memo.counts_at_end = true;
  for (;;) {
    if (!take_stack_batch(packets, batch)) co_return StackPumpEnd::OutputEnded;
    if (batch.empty()) {
      auto waiting = packets.wait_nonempty();
      co_await std::move(waiting);
      continue;
    }
    gateway::drop_superseded_acks(batch, used);
    auto manager = weak_manager.lock();
    if (!manager) co_return StackPumpEnd::ManagerGone;
    for (auto& item : batch) {
      if (item.size() < kIpv4HeaderSize) {
        hooks.not_ipv4(item.size());
        continue;
      }
      auto packet = tunnel::ZCPacket::new_nic(item.size());
      std::memcpy(packet.payload().data(), item.data(), item.size());
      boost::asio::ip::address_v4::bytes_type destination{};
      std::memcpy(destination.data(), item.data() + 16, destination.size());
      // The thread then stays awake a while for the answer, which comes back one round trip later.
      if (asks_for_answer(item)) velmora::async::expect_answer_soon();
      used.push_back(std::move(item));
      const boost::asio::ip::address to(boost::asio::ip::address_v4{destination});
      IpPacketSend sending(*manager, std::move(packet), to, memo);
      if (!sending.done()) {
        auto finishing = sending.finish();
        co_await std::move(finishing);
      }
      if (!sending.result()) hooks.send_failed(sending.result().error());
    }
    if (!manager->count_burst(memo)) {
      auto recording = manager->record_burst_later(memo);
      co_await std::move(recording);
    }
    memo.reset();
    hooks.recycle(used);
    manager.reset();
    if (batch.size() == kStackBurst) {
      auto yielding = yield_turn();
      co_await std::move(yielding);
    }
  }
}

}  // namespace tarnwick::instance
