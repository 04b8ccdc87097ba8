#pragma once
// Where a transport hands a client or a server the packets it read, in the transport's own task: the receive step
// runs at once (it never waits), so a packet costs no queue and no task switch on its way in. Packets that come in
// through transport_sink() take the same step in the receive loop.

#include <atomic>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/tunnel/packet_def.hpp"

namespace tarnwick::rpc {

class PacketIntake {
 public:
  virtual ~PacketIntake() = default;
  // Takes one packet; false once the owner is gone (the packet is dropped and every later one refused).
  bool deliver(tunnel::ZCPacket packet) {
    if (shut_.load(std::memory_order_acquire)) return false;
    take(std::move(packet), Resume::kQueued);
    return true;
  }
  // The same, except that a call this packet completes resumes inside this function (when it waits on an executor
  // this thread is running) instead of later from its executor's queue: one task switch less per reply. Only for a
  // caller that holds no lock and whose own state survives whatever the resumed call does until it next suspends
  // (it may end the transport's owner): the inbound pump of a bidirectional manager, which keeps what it uses alive.
  bool deliver_in_place(tunnel::ZCPacket packet) {
    if (shut_.load(std::memory_order_acquire)) return false;
    take(std::move(packet), Resume::kInPlace);
    return true;
  }
  // The owner goes.
  void shut() { shut_.store(true, std::memory_order_release); }
  // Still taking packets (a deliver may yet find it shut, if the owner goes meanwhile).
  bool open() const { return !shut_.load(std::memory_order_acquire); }

 protected:
  // How a waiting call that a packet completes is resumed (see deliver and deliver_in_place).
  enum class Resume { kQueued, kInPlace };
  virtual void take(tunnel::ZCPacket packet, Resume resume) = 0;

 private:
  std::atomic<bool> shut_{false};
};

// The other direction: a transport's way to take a packet straight into its tunnel, skipping the queue its writer
// reads. True when the packet was taken (sent, or dropped with the failure recorded as the writer would); false,
// with the packet untouched, when it must be queued (the tunnel is busy or not ready, or the writer is gone).
using TransportOutlet = std::function<boost::asio::awaitable<bool>(tunnel::ZCPacket&)>;
// The same step as a plain call, for a transport whose take never waits (an in-process ring, which has nothing to
// flush): a packet handed over this way costs no coroutine.
using ImmediateOutlet = std::function<bool(tunnel::ZCPacket&)>;

// What a queue offers a sender that may skip it: the outlet, and its plain form when the transport has one.
struct Outlets {
  TransportOutlet outlet;
  ImmediateOutlet immediate;
};

}  // namespace tarnwick::rpc
