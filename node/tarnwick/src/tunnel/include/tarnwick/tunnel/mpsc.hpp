#pragma once
// A 32-packet queue in front of one tunnel's send half, filled by any number of senders on any thread.
//
// One forward task per MpscTunnel moves queued packets into the send half: it hands over everything already
// queued, then flushes once, so a burst costs one flush on the transport. When a cycle fails (send-half error,
// forward time-out, or every sender gone) the queue is closed and every waiting and later send fails.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::tunnel {

inline constexpr std::size_t kMpscQueueCapacity = 32;

class MpscTunnelSender {
 public:
  explicit MpscTunnelSender(velmora::async::Sender<ZCPacket> sender) : sender_(std::move(sender)) {}

  // Waits while 32 packets are queued, then queues the packet. Fails with the dynamic error "send error" once
  // the forward task has closed the queue; the packet is then dropped.
  asio::awaitable<VoidResult> send(ZCPacket packet) const;

 private:
  mutable velmora::async::Sender<ZCPacket> sender_;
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
  velmora::async::TaskHandle<void> forward_task_;
  std::optional<MpscTunnelSender> sender_;
  StreamPtr stream_;
};

}  // namespace tarnwick::tunnel
