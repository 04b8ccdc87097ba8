#pragma once
// Why the UDP tunnel dropped a datagram, counted per reason on each listener and each connection. Every drop is
// also logged at its own level, at most one line per reason per interval (tarnwick/common/rate_limited_log.hpp).
// The counts are read by tests and debug forms; they are not exported as metrics.

#include <cstdint>
#include <string_view>

#include "tarnwick/common/drop_counters.hpp"
#include "tarnwick/common/rate_limited_log.hpp"

namespace tarnwick::tunnel {

enum class UdpDropReason : std::uint8_t {
  TooShort,              // under 8 bytes
  LengthMismatch,        // header len is not the datagram length minus 8
  Truncated,             // longer than the receive room
  BadSyn,                // a SYN whose payload is not 8 bytes
  AcceptQueueFull,       // a SYN while 100 accepted tunnels wait for accept
  SackSendFailed,        // the SACK could not be sent
  NoConnection,          // no connection for the source address
  NotData,               // a connection's datagram that is not data (or a SACK that does not match)
  WrongConnId,           // data with another conn_id
  WrongSource,           // connector: data from neither the target nor the SACK's source
  RingFull,              // listener: the connection's receive ring holds 128 packets
  ReaderGone,            // the tunnel's reader no longer exists
  StunDecode,            // a STUN message that does not decode
  StunNotMarked,         // a STUN request without the node's transaction marker
  StunResponse,          // a marked STUN response (answers are never answered)
  StunInFlight,          // 64 STUN answers are already being sent
  StunAnswerFailed,      // the answer could not be encoded, its socket bound or it sent
  HolePunchNotLoopback,  // a local hole-punch request from outside the host
  HolePunchWrongFamily,  // type 6 from ::1 or type 7 from IPv4 loopback
  HolePunchShort,        // a hole-punch request with too short a payload
  HolePunchRate,         // over the rate bound for local hole-punch requests
  HolePunchSendFailed,   // the punch datagram could not be sent at once
  ReceiveTransient,      // a transient receive error of the socket
  SendTransient,         // a data datagram lost to a transient send error
  OutgoingTooShort,      // a packet written to the tunnel that has no room for the header
  Count,
};

std::string_view drop_reason_name(UdpDropReason reason);

using UdpDropCounters = common::DropCounters<UdpDropReason>;
using UdpDropCounts = UdpDropCounters::Snapshot;

// Lines about drops repeat at most once per reason in this interval.
inline constexpr std::chrono::seconds kUdpDropLogInterval{10};

// The counts of one listener (or one connector connection) with the rate limit of their log lines. Shared by the
// listener's tasks and its connections' forward tasks; any thread may call it.
class UdpDropLog {
 public:
  explicit UdpDropLog(velmora::async::Clock& clock)
      : log_(clock, kUdpDropLogInterval, common::kDropReasons<UdpDropReason>) {}

  // Counts one drop and logs its line (`message` and `fields()`) at `level` unless the reason's line was written
  // within the interval.
  template <class MakeFields>
  void drop(UdpDropReason reason, velmora::log::Level level, std::string_view target, std::string_view message,
            MakeFields&& fields) {
    counts_.add(reason);
    log_.event(static_cast<std::size_t>(reason), level, target, message, std::forward<MakeFields>(fields));
  }
  const UdpDropCounters& counts() const { return counts_; }

 private:
  UdpDropCounters counts_;
  common::RateLimitedLog log_;
};

}  // namespace tarnwick::tunnel
