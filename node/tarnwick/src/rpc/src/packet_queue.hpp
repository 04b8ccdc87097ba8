#pragma once
// The in-process queue between a call side and the transport side of an RPC client or server: the senders
// write through MpscTunnelSender (waiting while kMpscQueueCapacity packets are queued, "send error" once the
// queue is shut), the other side reads it as a stream. One task switch per packet, where a ring pair behind an
// MPSC tunnel took two (forward task, then ring reader).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tarnwick/rpc/packet_intake.hpp"

#include "tarnwick/tunnel/mpsc.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/async/channel.hpp"

namespace tarnwick::rpc::detail {

class PacketQueue {
 public:
  PacketQueue() {
    auto [sender, receiver] = velmora::async::channel<tunnel::ZCPacket>(tunnel::kMpscQueueCapacity);
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  tunnel::MpscTunnelSender sink() const { return tunnel::MpscTunnelSender(*sender_); }
  // The queue's own sender, for try_send: queues without waiting or refuses at once.
  velmora::async::Sender<tunnel::ZCPacket> direct_sink() const { return *sender_; }

  // The reading side; once (later calls give null).
  tunnel::StreamPtr take_stream(const std::shared_ptr<PacketQueue>& self) {
    if (stream_taken_) return nullptr;
    stream_taken_ = true;
    return std::make_unique<Stream>(self);
  }

  // Installs the transport's outlet: from then on a packet skips the queue while nothing is queued before it and
  // the outlet takes it.
  void set_outlet(TransportOutlet outlet, ImmediateOutlet immediate = {}) {
    std::lock_guard lock(outlet_mutex_);
    // Every outlet installed stays until the queue goes, so a sender that read the one before may still use it;
    // senders read the current one without a lock or a reference count.
    installed_.push_back(std::make_unique<Outlets>(Outlets{std::move(outlet), std::move(immediate)}));
    outlet_.store(installed_.back().get(), std::memory_order_release);
  }

  // The outlets a packet may be handed to now: there is one, the queue is open and nothing is queued before the
  // packet; null when it must be queued. The outlet itself may still refuse it (see TransportOutlet). A plain call
  // rather than a coroutine, so that a packet that is queued costs no coroutine frame.
  const Outlets* outlet_now() const {
    const Outlets* outlet = outlet_.load(std::memory_order_acquire);
    if (outlet == nullptr || shut_.load(std::memory_order_acquire) || receiver_->size() != 0) return nullptr;
    return outlet;
  }

  // The owner goes: every waiting and later send fails, what is queued is dropped and the stream ends.
  void shut() {
    shut_.store(true, std::memory_order_release);
    receiver_->close();
    while (receiver_->try_recv()) {
    }
  }

 private:
  class Stream final : public tunnel::ZCPacketStream {
   public:
    explicit Stream(std::shared_ptr<PacketQueue> queue) : queue_(std::move(queue)) {}
    boost::asio::awaitable<tunnel::StreamItem> next() override {
      auto item = co_await queue_->receiver_->recv();
      if (!item) co_return std::nullopt;
      co_return tunnel::StreamItem(std::move(item).value());
    }
    std::optional<tunnel::ZCPacket> try_next() override {
      auto item = queue_->receiver_->try_recv();
      if (!item) return std::nullopt;
      return std::move(item).value();
    }

   private:
    std::shared_ptr<PacketQueue> queue_;
  };

  // Kept by the owner so that the stream lasts while no caller holds a sender.
  std::optional<velmora::async::Sender<tunnel::ZCPacket>> sender_;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> receiver_;
  bool stream_taken_ = false;
  std::atomic<bool> shut_{false};
  std::mutex outlet_mutex_;
  std::vector<std::unique_ptr<Outlets>> installed_;
  std::atomic<const Outlets*> outlet_{nullptr};
};

}  // namespace tarnwick::rpc::detail
