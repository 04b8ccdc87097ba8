#pragma once
// A 32-packet queue in front of one tunnel's send half, filled by any number of senders on any thread.
//
// One forward task per MpscTunnel moves queued packets into the send half: it hands over everything already
// queued, then flushes once, so a burst costs one flush on the transport. When a cycle fails (send-half error,
// forward time-out, or every sender gone) the queue is closed and every waiting and later send fails.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// A send half that must be flushed (a socket) is skipped only by a sender on the forward task's own thread, while
// the forward task waits for work with nothing queued, and only by the first frame of a pass of that thread's runner
// over its ready work: the frame then goes to the socket in one non-blocking write. On a thread whose runner does
// not count its passes a burst cannot be told from a lone frame, and every frame takes the queue.
struct MpscSkipQueue {
  std::mutex pushing;                       // guards the members below and every push into `sink` or `plain_sink`
  ZCPacketSink* sink = nullptr;             // null: every packet goes through the queue
  std::size_t pending = 0;                  // queued, or taken by the forward task and not yet pushed
  ZCPacketSink* plain_sink = nullptr;       // a socket's send half while the forward task runs; else null
  asio::any_io_executor executor;           // the forward task's
  bool forwarding = false;                  // the forward task is between taking a packet and its flush's end
  std::optional<TunnelError> plain_failure; // a direct write failed: the forward task ends with this error
  // The runner's pass (velmora::async::work_pass) of the last direct write: the frames that follow it in the same
  // pass (a burst) queue and leave together in one vectored send, as before.
  std::uint64_t direct_write_pass = 0;
};

class MpscTunnelSender {
 public:
  explicit MpscTunnelSender(velmora::async::Sender<ZCPacket> sender, std::shared_ptr<MpscSkipQueue> skip = nullptr)
      : sender_(std::move(sender)), skip_(std::move(skip)) {}

  // Waits while 32 packets are queued, then queues the packet. Fails with the dynamic error "send error" once
  // the forward task has closed the queue; the packet is then dropped.
  // When the send half takes packets at once (a ring) and nothing is queued or on its way, the packet goes straight
  // into the send half from the caller's task instead: the same packets in the same order, one task switch less.
  // A socket's send half is written the same way, by a sender on the forward task's thread only (see MpscSkipQueue).
  asio::awaitable<VoidResult> send(ZCPacket packet) const;
  // The part of `send` that needs no wait, as a plain call: when the packet may skip the queue (as above) it is
  // pushed and the push's result returned; otherwise nothing happens, `packet` stays with the caller and the answer
  // is empty (the caller then awaits `send`). Any thread.
  std::optional<VoidResult> try_send_now(ZCPacket& packet) const;
  // All of `send` that needs no wait: try_send_now's, and else the packet queued when a slot is free (the answer
  // then as send's). Empty only while 32 packets are queued: `packet` stays with the caller, who awaits `send`.
  // Any thread.
  std::optional<VoidResult> send_now_if_room(ZCPacket& packet) const;

 private:
  // Under `pushing`: the packet written straight to the socket, or none (the packet still the caller's).
  std::optional<VoidResult> write_plain(ZCPacket& packet) const;
  // Under `pushing`: the packet queued in a free slot (or the queue's "send error" once it is closed), or none
  // when the queue is full (the packet still the caller's).
  std::optional<VoidResult> queue_now(ZCPacket& packet) const;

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
