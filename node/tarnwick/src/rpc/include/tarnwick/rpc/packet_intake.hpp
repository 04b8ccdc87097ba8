#pragma once
// Where a transport hands a client or a server the packets it read, in the transport's own task: the receive step
// runs at once (it never waits), so a packet costs no queue and no task switch on its way in. Packets that come in
// through transport_sink() take the same step in the receive loop.

#include <atomic>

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

 protected:
  virtual void take(tunnel::ZCPacket packet) = 0;

 private:
  std::atomic<bool> shut_{false};
};

}  // namespace tarnwick::rpc
