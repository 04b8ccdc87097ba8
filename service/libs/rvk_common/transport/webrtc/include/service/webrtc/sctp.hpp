#pragma once
// SCTP over DTLS on usrsctp: one library instance per process (AF_CONN, usrsctp_init_nothreads), one association
// per peer connection on port 5000 at both ends. usrsctp calls our output and receive callbacks from inside
// conninput, send and its timers, so both only queue: packets and messages are handed out after the call returns,
// with no usrsctp lock held. The timers are ticked every 10 ms by whoever runs the associations (`tick`).
//
// Threads: every call takes the library's one lock; the callbacks run on the calling thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "service/transport/io_error.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

inline constexpr std::uint16_t kSctpPort = 5000;
inline constexpr std::size_t kDefaultMaxMessageSize = 65'536;  // when the peer's SDP names none
// The largest message this side takes, as its SDP announces it (a=max-message-size). A longer one is kept only to
// this many bytes and one more, so that a peer cannot grow the reassembly without bound and the reader still sees a
// message too long to read.
inline constexpr std::size_t kOwnMaxMessageSize = 262'144;
// The largest SCTP packet: with the DTLS record around it, it still fits one 1200-byte datagram.
inline constexpr std::size_t kSctpPacketLimit = 1136;
inline constexpr int kSctpReceiveBuffer = 4 * 1024 * 1024;

struct SctpCallbacks {
  // One SCTP packet for DTLS.
  std::function<void(std::span<const std::uint8_t>)> send_packet;
  // One whole message of a stream.
  std::function<void(std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message)> on_message;
  // The peer reset its side of a stream (it closed that channel).
  std::function<void(std::uint16_t stream)> on_stream_reset;
  std::function<void()> on_connected;
  // The association is gone (aborted, shut down, or lost).
  std::function<void()> on_closed;
};

// The largest message the peer takes, from the value of its a=max-message-size: none named means 64 KiB, and 0
// means a peer that takes messages of any size (RFC 8841), not one that takes none.
std::size_t peer_message_limit(std::optional<std::size_t> max_message_size);

// The CRC32C of `bytes` (the checksum of an SCTP packet, computed with its checksum field zeroed; the header holds
// it low byte first).
std::uint32_t sctp_crc32c(std::span<const std::uint8_t> bytes);

// The process-wide congestion switch: when set, associations made afterwards send without a burst limit.
void set_sctp_congestion_control_off(bool off);
bool sctp_congestion_control_off();

class SctpAssociation {
 public:
  // `max_message_size` is the largest message the peer takes (peer_message_limit).
  static velmora::Result<std::unique_ptr<SctpAssociation>, transport::IoError> create(SctpCallbacks callbacks,
                                                                                    std::size_t max_message_size);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Starts the association (both ends connect).
  velmora::Result<void, transport::IoError> connect();
  // One packet from DTLS.
  void receive_packet(std::span<const std::uint8_t> packet);
  // One message; WriteZero ("would block") when the send buffer is full, InvalidInput above the peer's limit.
  velmora::Result<void, transport::IoError> send(std::uint16_t stream, std::uint32_t ppid,
                                                std::span<const std::uint8_t> message, bool ordered = true);
  // Resets this side's outgoing stream: the way a channel is closed.
  velmora::Result<void, transport::IoError> reset_stream(std::uint16_t stream);
  bool connected() const;
  // Bytes accepted but not yet acknowledged by the peer.
  std::size_t buffered() const;

  // Advances every association's timers by `elapsed_ms` and hands out what they produced.
  static void tick(std::uint32_t elapsed_ms);

  struct Native;

 private:
  SctpAssociation() = default;
  void deliver();
  std::unique_ptr<Native> native_;
};

}  // namespace service::webrtc
