#pragma once
// The send half of a UDP tunnel connection. A packet normally goes into the connection's send ring and leaves with
// the connection's forward task. When nothing written earlier is still on its way (the ring is empty and the
// forward task holds no batch), the writer's own task sends the datagram itself with one non-blocking system call,
// which saves the hand-over to the forward task and its wake-up. When that call would wait (the socket's buffer is
// full) or fails in any way, the packet goes through the ring as before, so the forward task sends it (or meets the
// same error and handles it as always) and the order of the connection's datagrams is kept.
//
// Order: the writer is the ring's one producer. `unsent` counts the packets it put into the ring that the forward
// task has not yet finished with (sent, or lost to an error it handled); only the writer raises it and only the
// forward task lowers it, after its send returned. A writer that reads zero therefore knows every earlier datagram
// is already with the kernel, and a datagram it sends then follows them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/tunnel/udp_drops.hpp"
#include "tarnwick/tunnel/udp_socket_io.hpp"

namespace tarnwick::tunnel {

// What the connection's writer and its forward task share.
struct UdpSendShared {
  UdpSocketPtr socket;
  UdpEndpoint addr;
  std::uint32_t conn_id = 0;
  std::shared_ptr<UdpDropCounters> drops;
  std::shared_ptr<UdpDropLog> drop_log;
  std::atomic<std::uint32_t> unsent{0};
};

// The packet as a data datagram of `conn_id`: re-kinded to UDP (header room at offset 0) and the header written in
// place, so doing it again changes nothing. A packet without room for the header is counted and logged as
// OutgoingTooShort on `drops` and `drop_log` and gives none.
std::optional<ZCPacket> udp_data_datagram(ZCPacket packet, std::uint32_t conn_id, UdpDropCounters& drops,
                                          UdpDropLog& drop_log);
// The trace line of a data datagram on its way out (once per datagram, whichever task sends it).
void trace_outgoing_datagram(const ZCPacket& datagram);

class UdpConnectionSink final : public ZCPacketSink {
 public:
  // `send_shared.unsent` must also be lowered by the forward task that reads `ring`'s other end.
  UdpConnectionSink(RingSink ring, std::shared_ptr<UdpSendShared> send_shared)
      : ring_(std::move(ring)), shared_(std::move(send_shared)) {}

  asio::awaitable<VoidResult> wait_ready() override { return ring_.wait_ready(); }
  bool ready_now() override { return ring_.ready_now(); }
  VoidResult push(ZCPacket packet) override;
  asio::awaitable<VoidResult> flush() override { return ring_.flush(); }
  asio::awaitable<VoidResult> close() override { return ring_.close(); }

 private:
  RingSink ring_;
  std::shared_ptr<UdpSendShared> shared_;
};

}  // namespace tarnwick::tunnel
