#pragma once
// The data-channel establishment messages (DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK) carried on the channel's own
// SCTP stream under PPID 50, and the payload protocol identifiers of channel messages.

#include <cstdint>
#include <string>
#include <variant>

#include "velmora/base/bytes.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kDcepAck = 0x02;
inline constexpr std::uint8_t kDcepOpen = 0x03;

// Channel types: the high bit makes the channel unordered; the low bits choose reliable (0), a retransmit limit
// (1) or a lifetime limit (2), the limit being `reliability`.
inline constexpr std::uint8_t kChannelReliable = 0x00;
inline constexpr std::uint8_t kChannelUnorderedBit = 0x80;

struct DcepOpen {
  std::uint8_t channel_type = kChannelReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label{};
  std::string protocol{};

  bool ordered() const { return (channel_type & kChannelUnorderedBit) == 0; }
  bool fully_reliable() const { return (channel_type & 0x7F) == 0; }
  bool operator==(const DcepOpen&) const = default;
};

struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

struct DcepError {
  std::string message;
};

// A PPID 50 message from the peer. Unknown message and channel types, short or overlong messages and texts that
// are not UTF-8 are refused.
velmora::Result<DcepMessage, DcepError> parse_dcep(std::span<const std::uint8_t> message);
velmora::Bytes write_dcep(const DcepMessage& message);

}  // namespace service::webrtc
