#pragma once
// A 32-packet queue in front of one tunnel's send half, filled by any number of senders on any thread.
//
// One forward task per MpscTunnel moves queued packets into the send half: it hands over everything already
// queued, then flushes once, so a burst costs one flush on the transport. When a cycle fails (send-half error,
// forward time-out, or every sender gone) the queue is closed and every waiting and later send fails.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::tunnel {

inline constexpr std::size_t kMpscQueueCapacity = 32;

// What the senders and the forward task of one MpscTunnel share so that a packet can skip the queue: the send half
// while the forward task runs and that half takes packets at once, and how many packets the queue holds or the
// forward task still has to push. Every push into the send half happens under `pushing`.
struct MpscSkipQueue {
  std::mutex pushing;                       // guards the three members below and every push into `sink`
  ZCPacketSink* sink = nullptr;             // null: every packet goes through the queue
  std::size_t pending = 0;                  // queued, or taken by the forward task and not yet pushed
};

class MpscTunnelSender {
 public:
  explicit MpscTunnelSender(velmora::async::Sender<ZCPacket> sender, std::shared_ptr<MpscSkipQueue> skip = nullptr)
      : sender_(std::move(sender)), skip_(std::move(skip)) {}

  // Waits while 32 packets are queued, then queues the packet. Fails with the dynamic error "send error" once
  // the forward task has closed the queue; the packet is then dropped.
  // When the send half takes packets at once (a ring) and nothing is queued or on its way, the packet goes straight
  // into the send half from the caller's task instead: the same packets in the same order, one task switch less.
  asio::awaitable<VoidResult> send(ZCPacket packet) const;
  // The part of `send` that needs no wait, as a plain call: when the packet may skip the queue (as above) it is
  // pushed and the push's result returned; otherwise nothing happens, `packet` stays with the caller and the answer
  // is empty (the caller then awaits `send`). Any thread.
  std::optional<VoidResult> try_send_now(ZCPacket& packet) const;

 private:
  mutable velmora::async::Sender<ZCPacket> sender_;
  std::shared_ptr<MpscSkipQueue> skip_;
};

class MpscTunnel {
 public:
  // Splits `tunnel` and starts the forward task on `ex` (single-threaded executor). `forward_timeout` bounds one
  // forward cycle and five seconds the closing of the send half, both measured on `clock`, which must outlive the
  // forward task.
  MpscTunnel(TunnelPtr tunnel, std::optional<std::chrono::milliseconds> forward_timeout, asio::any_io_executor ex,
             velmora::async::Clock& clock);
  // Aborts the forward task, then releases the own sender: queued packets never reach the send half, and the
  // send half is released without being closed.
  ~MpscTunnel();
  MpscTunnel(const MpscTunnel&) = delete;
  MpscTunnel& operator=(const MpscTunnel&) = delete;

  // Takes the receive half; once (later calls give null).
  StreamPtr get_stream() { return std::move(stream_); }
  MpscTunnelSender get_sink() const { return *sender_; }
  const Tunnel& tunnel() const { return *tunnel_; }

 private:
  TunnelPtr tunnel_;
  std::shared_ptr<std::atomic<bool>> dropped_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MpscSkipQueue> skip_ = std::make_shared<MpscSkipQueue>();
  velmora::async::TaskHandle<void> forward_task_;
  std::optional<MpscTunnelSender> sender_;
  StreamPtr stream_;
};

}  // namespace tarnwick::tunnel
