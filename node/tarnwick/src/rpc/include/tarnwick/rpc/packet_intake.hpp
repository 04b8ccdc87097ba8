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
    take(std::move(packet));
    return true;
  }
  // The owner goes.
  void shut() { shut_.store(true, std::memory_order_release); }
  // Still taking packets (a deliver may yet find it shut, if the owner goes meanwhile).
  bool open() const { return !shut_.load(std::memory_order_acquire); }

 protected:
  virtual void take(tunnel::ZCPacket packet) = 0;

 private:
  std::atomic<bool> shut_{false};
};

// The other direction: a transport's way to take a packet straight into its tunnel, skipping the queue its writer
// reads. True when the packet was taken (sent, or dropped with the failure recorded as the writer would); false,
// with the packet untouched, when it must be queued (the tunnel is busy or not ready, or the writer is gone).
using TransportOutlet = std::function<boost::asio::awaitable<bool>(tunnel::ZCPacket&)>;

}  // namespace tarnwick::rpc
