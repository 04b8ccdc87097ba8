#pragma once
// One UDP tunnel connection, shared by both sides: the record that ties a remote address and conn_id to the two
// rings of the tunnel object, the forward task that sends what the tunnel's writer queues, and the close event that
// task reports when it ends.
//
//   tunnel writer -> ring_for_send_udp -> forward task -> socket (data datagrams to dst_addr)
//   tunnel writer -> socket, while nothing it wrote earlier is still on its way (see UdpConnectionSink)
//   socket -> receive loop (listener or connector) -> feed -> ring_for_recv_udp -> tunnel reader
//
// Destroying the record aborts the forward task (no close event then) and drops the ring sender, so the tunnel's
// reader ends after the packets already queued.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/tunnel/udp_drops.hpp"
#include "tarnwick/tunnel/udp_socket_io.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::tunnel {

// The end of one connection's forward task: its address, its conn_id (so a close event that arrives after a new
// SYN replaced the connection removes nothing), and the error that ended it, if any.
struct UdpCloseEvent {
  UdpEndpoint addr;
  std::uint32_t conn_id = 0;
  std::optional<TunnelError> error;
};
using UdpCloseSender = velmora::async::UnboundedSender<UdpCloseEvent>;
using UdpCloseReceiver = velmora::async::Receiver<UdpCloseEvent>;

// What the tunnel writer's sink and the forward task of one connection share, so that a datagram may leave from
// the writer's own task instead of waking the forward task: allowed while every packet the writer put into the send
// ring has been sent (or dropped) by the forward task, so datagrams still leave in the order they were written.
struct UdpDirectSend {
  UdpSocketPtr socket;
  UdpEndpoint addr;
  std::uint32_t conn_id = 0;
  bool connected = false;  // the socket is connected to `addr` (see UdpSendPath)
  boost::asio::any_io_executor executor;
  std::atomic<std::size_t> queued{0};      // put into the send ring, not yet sent or dropped by the forward task
  std::atomic<bool> forwarding{true};      // the forward task runs (false once it ended)
  // One direct send per turn of the context: the rest of a burst goes through the ring, so the forward task sends
  // it in one batched call (a datagram per call would halve bulk throughput). Set again by a task posted after a
  // direct send, that is once the sending task has given the context back.
  std::atomic<bool> direct_allowed{true};
};

// The tunnel writer's end of a UDP connection: the send ring, and the direct send above. Takes packets at once
// (as the ring does); a direct send that fails in any way (full send buffer included) puts the packet into the ring
// instead, where the forward task meets the same condition and handles it as for any datagram.
class UdpConnectionSink final : public ZCPacketSink {
 public:
  UdpConnectionSink(RingSink ring, std::weak_ptr<UdpDirectSend> direct)
      : ring_(std::move(ring)), direct_(std::move(direct)) {}
  asio::awaitable<VoidResult> wait_ready() override { return ring_.wait_ready(); }
  bool ready_now() override { return ring_.ready_now(); }
  VoidResult push(ZCPacket packet) override;
  bool takes_packets_at_once() const override { return true; }
  asio::awaitable<VoidResult> flush() override { return ring_.flush(); }
  asio::awaitable<VoidResult> close() override { return ring_.close(); }

 private:
  RingSink ring_;
  std::weak_ptr<UdpDirectSend> direct_;  // weak: a writer that outlives its connection keeps no socket open
};

// Whether a datagram carries traffic (a data-type packet), not the mesh's own chatter (heartbeats, RPC, routes).
bool carries_traffic(const ZCPacket& packet);

// After a receive loop resumed a connection's reader for a lone datagram: when the reader runs on another thread
// (a connection on a worker) and the datagram carries traffic, what that worker makes of it (a packet for the
// interface, whose writer and the local answer it gets are on this thread) comes back within microseconds, so this
// thread keeps checking for it instead of sleeping and paying a wake-up on the packet's way.
void expect_worker_answer(bool reader_elsewhere, bool traffic);

// The reader's wake-up of one fed datagram. A lone one (after a quiet spell) goes to the reader right here once the
// caller let go of its locks: by a plain call of the reader's step while the reader waits on this thread, else by
// resuming it in place (or on its own thread, with expect_worker_answer). Any other wakes the reader as a push does
// (at the latest when this goes).
class FedDatagramWake {
 public:
  FedDatagramWake(bool lone, const ZCPacket& packet)
      : wake_(lone ? RingReaderWake::Hand::ToPlainReader : RingReaderWake::Hand::Never), lone_(lone),
        traffic_(lone && carries_traffic(packet)) {}
  RingReaderWake& wake() { return wake_; }
  void resume() {
    if (lone_) expect_worker_answer(wake_.resume_in_place(), traffic_);
  }

 private:
  RingReaderWake wake_;
  bool lone_;
  bool traffic_;
};

class UdpConnection {
 public:
  // Starts the forward task on `executor`: it drains `ring_recv` (the reading end of ring_for_send_udp) into
  // data datagrams to `dst_addr` and then sends its UdpCloseEvent on `close_sender`. Drops are counted on this
  // connection's own counters and on `drop_log` (the listener's, or the connector connection's own).
  // `connected`: `socket` is connected to `dst_addr` and serves this connection alone.
  UdpConnection(const boost::asio::any_io_executor& executor, UdpSocketPtr socket, std::uint32_t conn_id,
                std::uint64_t nonce, UdpEndpoint dst_addr, RingSink ring_sender, std::unique_ptr<RingStream> ring_recv,
                UdpCloseSender close_sender, std::shared_ptr<UdpDropLog> drop_log, bool connected = false);
  // Movable, so that the listener's map holds connections in its own nodes; the forward task does not refer to
  // the record.
  UdpConnection(UdpConnection&&) noexcept = default;
  UdpConnection& operator=(UdpConnection&&) noexcept = default;

  const UdpEndpoint& dst_addr() const { return rest_->dst_addr; }
  std::uint32_t conn_id() const { return conn_id_; }
  std::uint64_t nonce() const { return rest_->nonce; }
  // This connection's drops (shared so that a reader may keep them beyond the connection).
  const std::shared_ptr<UdpDropCounters>& drops() const { return rest_->drops; }
  UdpDropLog& drop_log() const { return *rest_->drop_log; }
  // Counts a drop of this connection here and on the drop log, and logs it there.
  template <class MakeFields>
  void drop(UdpDropReason reason, velmora::log::Level level, std::string_view target, std::string_view message,
            MakeFields&& fields) const {
    rest_->drops->add(reason);
    rest_->drop_log->drop(reason, level, target, message, std::forward<MakeFields>(fields));
  }

  // Data acceptance: msg_type 3 (else InvalidPacket "not data packet") with this conn_id (else ConnIdNotMatch
  // {expected: this conn_id, actual: the received one}); then into the receive ring: Shutdown when its reader is
  // gone.
  // try_feed never waits: a full ring gives BufferFull (the listener's one receive loop must not stall on one
  // slow reader). feed waits for room (the connector's loop serves this connection alone).
  // Only one receive loop feeds a connection; both count their refusals on this connection.
  VoidResult try_feed(ZCPacket packet);
  asio::awaitable<VoidResult> feed(ZCPacket packet);
  // The same two, leaving the reader's wake-up to the caller (see RingReaderWake).
  VoidResult try_feed(ZCPacket packet, RingReaderWake& wake);
  asio::awaitable<VoidResult> feed(ZCPacket packet, RingReaderWake& wake);
  // feed's common case by a plain call: none while the ring is full (the packet still the caller's, for feed).
  std::optional<VoidResult> feed_now(ZCPacket& packet, RingReaderWake& wake);

  // The drop reason of a feed error.
  static UdpDropReason drop_reason(const TunnelError& error);

  // The tunnel writer's end: packets into `ring_for_send` (the writing end of the ring this connection's forward
  // task reads), or straight out as described at UdpConnectionSink.
  std::unique_ptr<ZCPacketSink> make_writer(RingSink ring_for_send) const;

 private:
  VoidResult check_data(const ZCPacket& packet) const;

  // What every received datagram reads sits in the record itself, so that a map node holding it stays within two
  // cache lines (a listener with ten thousand connections finds each one cold); the rest is a pointer away.
  struct Rest {
    UdpEndpoint dst_addr;
    UdpSocketPtr socket;
    velmora::async::TaskHandle<void> forward_task;
    std::uint64_t nonce = 0;
    std::shared_ptr<UdpDropCounters> drops = std::make_shared<UdpDropCounters>();
    std::shared_ptr<UdpDropLog> drop_log;
    std::shared_ptr<UdpDirectSend> direct;
  };
  std::uint32_t conn_id_;
  RingSink ring_sender_;
  std::unique_ptr<Rest> rest_;
};

// The forward loop: waits for the next packet of `ring_recv`, sends it and whatever else is queued as data
// datagrams (header written in place in the UDP kind's head room), until the ring's writer is gone (success) or a
// send fails with a socket error that is not transient or says there is no route to `addr` (IOError). Any other
// transient send error loses that datagram.
// Drops are counted on `drops` and `drop_log`. With `direct`, every packet taken from the ring is counted off its
// `queued` once sent or dropped.
asio::awaitable<VoidResult> forward_from_ring_to_udp(RingStream& ring_recv, UdpSocket& socket, UdpEndpoint addr,
                                                     std::uint32_t conn_id, UdpDropCounters& drops,
                                                     UdpDropLog& drop_log, UdpDirectSend* direct = nullptr);

}  // namespace tarnwick::tunnel
